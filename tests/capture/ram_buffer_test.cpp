/*
 * Checks the in-memory MPEG-TS buffer: TsReader finds the 0x47 sync byte, puts 188-byte packets
 * back together across reads of any size and files each one into RamBufferContents. Filing starts
 * a new chunk at each video packet that opens a unit and carries the random access flag. It keeps
 * the newest PAT and PMT and drops old chunks by the time they cover. Streams that ffmpeg makes
 * are checked against an independent header parse, while hand-built packets test each rule alone.
 * Snapshots share the stored chunks through their shared pointers.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "capture/ffmpeg.h"
#include "common/spawn.h"
#include "capture/ram_buffer.h"

namespace zembra {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A real recorder-like stream: H.264 with a keyframe every second and no B-frames, AAC (whose packets carry the
// random access indicator too), the recorder's PIDs, written once per test process.
const Bytes& ffmpeg_stream() {
  // Built once through a static local: 4 s of 30 fps video with -g 30 gives a keyframe each
  // second, with the PMT on PID 0x1000 and the first mapped stream, the video, on 0x100.
  static const Bytes stream = [] {
    auto request = ffmpeg_command();
    request.args.insert(request.args.end(),
                        {"-f", "lavfi", "-i", "testsrc2=s=320x180:r=30", "-f", "lavfi", "-i",
                         "sine=frequency=440:sample_rate=48000", "-t", "4", "-map", "0:v", "-map", "1:a", "-c:v",
                         "libx264", "-preset", "veryfast", "-g", "30", "-sc_threshold", "0", "-bf", "0", "-pix_fmt",
                         "yuv420p", "-c:a",
                         "aac", "-b:a", "96k", "-f", "mpegts", "-mpegts_pmt_start_pid", "0x1000",
                         "-mpegts_start_pid", "0x100", "pipe:1"});
    auto out = proc::run(request, std::chrono::seconds(60));
    // An empty stream marks a failed ffmpeg run; each test asserts it is not empty before going
    // on.
    if (!out || !out->status.success()) return Bytes{};
    return Bytes(out->out.begin(), out->out.end());
  }();
  return stream;
}

// An independent parse of a well-formed stream: the packet indices where a chunk begins.
struct Reference {
  std::vector<std::size_t> starts;  // packet index of each keyframe that starts a chunk
  // Packets off the video, PAT and PMT PIDs that open a unit with the random access flag; a
  // nonzero count shows the stream tests that such packets never cut a chunk.
  std::size_t audio_random_access = 0;
  // The last PAT and PMT packets seen, to compare with the tables the buffer keeps.
  std::optional<TsPacket> pat, pmt;
};

// Reads the header bits directly: PID from the low 5 bits of byte 1 and all of byte 2, unit start
// from 0x40 of byte 1, an adaptation field from 0x20 of byte 3, and the random access flag from
// 0x40 of byte 5, but only when the field length in byte 4 is above zero. A keyframe at packet 0
// is left out because it would open the first chunk rather than close one.
Reference reference_parse(const Bytes& ts) {
  Reference ref;
  for (std::size_t i = 0; i * 188 < ts.size(); ++i) {
    const std::uint8_t* p = &ts[i * 188];
    unsigned pid = (p[1] & 0x1Fu) * 256u + p[2];
    bool unit_start = p[1] & 0x40;
    bool has_adaptation = p[3] & 0x20;
    bool random_access = has_adaptation && p[4] > 0 && (p[5] & 0x40);
    // emplace then a full copy, so each later PAT replaces the earlier one.
    if (pid == 0) std::memcpy(ref.pat.emplace().data(), p, 188);
    if (pid == 0x1000) std::memcpy(ref.pmt.emplace().data(), p, 188);
    if (pid == 0x100 && unit_start && random_access && i > 0) ref.starts.push_back(i);
    if (pid != 0x100 && pid != 0 && pid != 0x1000 && unit_start && random_access) ++ref.audio_random_access;
  }
  return ref;
}

// first_packet is the index of the first packet the reader filed; it is 1 when the stream began
// mid-packet. Each boundary pushes the chunk before it, so the pushed count equals the boundaries
// after first_packet.
void expect_matches_reference(const RamBufferContents& b, const Bytes& ts, const Reference& ref,
                              std::size_t first_packet = 0) {
  // Only boundaries past the first filed packet can start a chunk.
  std::vector<std::size_t> starts;
  for (auto s : ref.starts) {
    if (s > first_packet) starts.push_back(s);
  }
  ASSERT_EQ(b.chunks_pushed, starts.size());
  ASSERT_EQ(b.chunks.size(), starts.size()) << "the tests' buffers cover more than their streams";
  std::size_t first_kept = starts.size() - b.chunks.size();
  for (std::size_t k = 0; k < b.chunks.size(); ++k) {
    // For boundaries {30, 60, 90} and first_packet 0: chunk 0 is packets 0 to 29, chunk 1 is 30 to
    // 59, chunk 2 is 60 to 89, and the current chunk runs from 90 to the end.
    std::size_t from = (first_kept + k == 0) ? first_packet : starts[first_kept + k - 1];
    std::size_t to = starts[first_kept + k];
    Bytes expected(ts.begin() + from * 188, ts.begin() + to * 188);
    ASSERT_EQ(*b.chunks[k], expected) << "chunk " << k;
    // Only the chunk holding what came before the first keyframe may open with something other
    // than a keyframe.
    ASSERT_TRUE(opens_keyframe(b.chunks[k]->data()) || first_kept + k == 0) << "chunk " << k;
  }
  std::size_t tail_from = starts.empty() ? first_packet : starts.back();
  EXPECT_EQ(b.current, Bytes(ts.begin() + tail_from * 188, ts.end()));
  EXPECT_EQ(b.pat, ref.pat);
  EXPECT_EQ(b.pmt, ref.pmt);
}

// Reads of 1 to 60000 bytes from a seeded generator cut packets at arbitrary offsets, even inside
// the 4-byte header, yet stay the same on each run.
void feed_in_random_reads(TsReader& reader, std::span<const std::uint8_t> bytes, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::size_t> size(1, 60000);
  while (!bytes.empty()) {
    std::size_t n = std::min(size(rng), bytes.size());
    reader.feed(bytes.first(n));
    bytes = bytes.subspan(n);
  }
}

// Each seed cuts the stream differently; each must give exactly the reference chunks.
TEST(RamBuffer, a_real_stream_read_in_random_sizes_cuts_at_the_reference_keyframes) {
  const Bytes& ts = ffmpeg_stream();
  ASSERT_FALSE(ts.empty()) << "ffmpeg could not make the test stream";
  ASSERT_EQ(ts.size() % 188, 0u);
  Reference ref = reference_parse(ts);
  ASSERT_GE(ref.starts.size(), 3u);
  ASSERT_GT(ref.audio_random_access, 0u) << "the stream should carry random access flags on audio";
  for (unsigned seed : {1u, 2u, 3u, 42u}) {
    auto buffer = make_ram_buffer(100);
    TsReader reader(buffer);
    feed_in_random_reads(reader, ts, seed);
    buffer->with_locked([&](const RamBufferContents& b) {
      expect_matches_reference(b, ts, ref);
      // One keyframe a second: the chunks after the first cover one second each, to the frame.
      auto covered = seconds_covered_from(b, 1);
      ASSERT_TRUE(covered);
      EXPECT_NEAR(*covered, static_cast<double>(b.chunks.size() - 1), 0.001);
      EXPECT_FALSE(chunk_start_pts(*b.chunks[0])) << "the first chunk holds what came before a keyframe";
    });
  }
}

TEST(RamBuffer, a_garbage_prefix_is_dropped) {
  const Bytes& ts = ffmpeg_stream();
  ASSERT_FALSE(ts.empty());
  Bytes garbage(1000);
  std::mt19937 rng(7);
  // Any 0x47 becomes 0x48, so the prefix holds no false sync byte and the result must equal that
  // of the clean stream.
  for (auto& g : garbage) {
    g = static_cast<std::uint8_t>(rng());
    if (g == 0x47) g = 0x48;
  }
  Bytes stream = garbage;
  stream.insert(stream.end(), ts.begin(), ts.end());
  auto buffer = make_ram_buffer(100);
  TsReader reader(buffer);
  feed_in_random_reads(reader, stream, 9);
  buffer->with_locked([&](const RamBufferContents& b) { expect_matches_reference(b, ts, reference_parse(ts)); });
}

TEST(RamBuffer, a_stream_that_begins_mid_packet_loses_only_that_packet) {
  const Bytes& ts = ffmpeg_stream();
  ASSERT_FALSE(ts.empty());
  const std::size_t offset = 100;
  // Packet 0's remaining 88 bytes hold no sync byte, so the reader first locks on at packet 1, and
  // the reference is checked as if filing began there.
  ASSERT_EQ(std::count(ts.begin() + offset, ts.begin() + 188, 0x47), 0) << "test stream has a sync byte there";
  Bytes stream(ts.begin() + offset, ts.end());
  auto buffer = make_ram_buffer(100);
  TsReader reader(buffer);
  feed_in_random_reads(reader, stream, 11);
  buffer->with_locked(
      [&](const RamBufferContents& b) { expect_matches_reference(b, ts, reference_parse(ts), /*first_packet=*/1); });
}

// Byte 3 is 0x30 for an adaptation field with payload and 0x10 for payload only; a negative
// adaptation_length means no field. fill marks the body so tests can tell packets apart by a later
// byte.
TsPacket packet(std::uint16_t pid, bool unit_start, int adaptation_length, bool random_access,
                std::uint8_t fill = 0xAB) {
  TsPacket p;
  p.fill(fill);
  p[0] = 0x47;
  p[1] = static_cast<std::uint8_t>((unit_start ? 0x40 : 0) | ((pid >> 8) & 0x1F));
  p[2] = static_cast<std::uint8_t>(pid & 0xFF);
  if (adaptation_length >= 0) {
    p[3] = 0x30;
    p[4] = static_cast<std::uint8_t>(adaptation_length);
    p[5] = random_access ? 0x40 : 0x00;
  } else {
    p[3] = 0x10;
  }
  return p;
}

// Video PID, unit start, field length 7 and the random access flag: the only combination the rule
// table accepts as a chunk start.
TsPacket keyframe(std::uint8_t fill = 0xAB) { return packet(kVideoPid, true, 7, true, fill); }
TsPacket video(std::uint8_t fill = 0xAB) { return packet(kVideoPid, false, -1, false, fill); }

void file(RamBufferContents& b, const TsPacket& p) { file_ts_packet(b, p.data()); }

// A plain video packet is filed first so the current chunk is not empty: a start pushes that one
// packet and leaves the candidate as current (188 bytes); anything else leaves both in current
// (376 bytes).
TEST(RamBuffer, chunk_rule_table) {
  struct Case {
    const char* name;
    TsPacket candidate;
    bool starts_chunk;
  };
  const Case cases[] = {
      {"video keyframe", keyframe(), true},
      {"random access without unit start", packet(kVideoPid, false, 7, true), false},
      {"adaptation field of length 0", packet(kVideoPid, true, 0, true), false},
      {"no adaptation field", packet(kVideoPid, true, -1, true), false},
      {"unit start without random access", packet(kVideoPid, true, 7, false), false},
      {"random access on the audio PID", packet(0x101, true, 7, true), false},
      {"random access on the PMT PID", packet(kPmtPid, true, 7, true), false},
  };
  for (const auto& c : cases) {
    RamBufferContents b;
    b.min_seconds = 10;
    file(b, video());
    file(b, c.candidate);
    EXPECT_EQ(b.chunks_pushed, c.starts_chunk ? 1u : 0u) << c.name;
    EXPECT_EQ(b.current.size(), c.starts_chunk ? 188u : 376u) << c.name;
  }
}

TEST(RamBuffer, a_keyframe_into_an_empty_chunk_makes_no_empty_chunk) {
  RamBufferContents b;
  b.min_seconds = 10;
  file(b, keyframe());
  EXPECT_EQ(b.chunks_pushed, 0u);
  EXPECT_TRUE(b.chunks.empty());
  EXPECT_EQ(b.current.size(), 188u);
}

// The PAT and PMT become chunk 0 at 2 x 188 bytes. The capacity check requires the new current to
// have room reserved for at least the previous chunk's size plus 64 packets.
TEST(RamBuffer, the_first_chunk_holds_what_came_before_the_first_keyframe) {
  RamBufferContents b;
  b.min_seconds = 10;
  file(b, packet(kPatPid, true, -1, false));
  file(b, packet(kPmtPid, true, -1, false));
  file(b, keyframe(0x01));
  ASSERT_EQ(b.chunks_pushed, 1u);
  ASSERT_EQ(b.chunks.size(), 1u);
  EXPECT_EQ(b.chunks[0]->size(), 2 * 188u);
  EXPECT_EQ(b.current.size(), 188u);  // the keyframe packet opens the new chunk
  EXPECT_EQ(b.current[187], 0x01);
  EXPECT_GE(b.current.capacity(), 2 * 188u + 64 * 188u);
}

// These keyframes carry no PES time, so coverage cannot be measured and the count rule holds: 600
// + 2 = 602 of 603 chunks. Trimming to 10 leaves 12, keeps the newest, and stores 10 as the new
// minimum. Byte 187 is the keyframe's index.
TEST(RamBuffer, without_timestamps_the_buffer_keeps_one_chunk_a_second_plus_two) {
  RamBufferContents b;
  b.min_seconds = 600;
  file(b, video());
  for (int i = 0; i < 603; ++i) {
    file(b, keyframe(static_cast<std::uint8_t>(i)));
    file(b, video());
  }
  EXPECT_EQ(b.chunks_pushed, 603u);
  EXPECT_EQ(b.chunks.size(), 602u);
  // The newest stored chunk opens with keyframe 601; the current one with keyframe 602.
  EXPECT_EQ((*b.chunks.back())[187], static_cast<std::uint8_t>(601));
  trim_ram_buffer(b, 10);
  EXPECT_EQ(b.chunks.size(), 12u);
  EXPECT_EQ(b.min_seconds, 10u);
  EXPECT_EQ((*b.chunks.back())[187], static_cast<std::uint8_t>(601));
}

// Byte 100 lies in the fill, so it tells which PAT and PMT were kept.
TEST(RamBuffer, tables_are_always_the_latest) {
  RamBufferContents b;
  b.min_seconds = 10;
  file(b, packet(kPatPid, true, -1, false, 0x01));
  file(b, packet(kPmtPid, true, -1, false, 0x02));
  file(b, packet(kPatPid, true, -1, false, 0x03));
  file(b, packet(kPmtPid, true, -1, false, 0x04));
  ASSERT_TRUE(b.pat && b.pmt);
  EXPECT_EQ((*b.pat)[100], 0x03);
  EXPECT_EQ((*b.pmt)[100], 0x04);
}

// 376 bytes arrive as 100, 200 and 76: after 100 nothing is filed; after 300 the video packet is
// filed and 112 bytes of the keyframe wait; the last 76 complete it, and it pushes the video
// packet as a chunk.
TEST(RamBuffer, a_packet_split_across_reads_is_filed_whole) {
  auto buffer = make_ram_buffer(10);
  TsReader reader(buffer);
  TsPacket a = video(0x11);
  TsPacket k = keyframe(0x22);
  Bytes bytes(a.begin(), a.end());
  bytes.insert(bytes.end(), k.begin(), k.end());
  reader.feed(std::span(bytes).first(100));
  EXPECT_TRUE(buffer->copy().current.empty());
  reader.feed(std::span(bytes).subspan(100, 200));
  auto b = buffer->copy();
  EXPECT_EQ(b.current, Bytes(a.begin(), a.end()));
  reader.feed(std::span(bytes).subspan(300));
  b = buffer->copy();
  EXPECT_EQ(b.chunks_pushed, 1u);
  EXPECT_EQ(b.current, Bytes(k.begin(), k.end()));
}

// A keyframe packet as FFmpeg writes it: adaptation field with the random access indicator, then the start of
// the PES header with the presentation time (90 kHz).
TsPacket keyframe_at(double seconds, std::uint8_t fill = 0xAB) {
  // The PES header goes at offset 12: the 4-byte header, the length byte and the 7 adaptation
  // bytes. The five PTS bytes hold the 33-bit value split around marker bits, in the MPEG-2
  // systems layout.
  TsPacket p = keyframe(fill);
  // The 33-bit mask wraps as real timestamps do: 95443 s is 8,589,870,000 ticks, 64,592 short of
  // 2^33, so the next keyframe at 95444 s becomes 25,408.
  auto pts = static_cast<std::uint64_t>(std::llround(seconds * 90000)) & ((std::uint64_t{1} << 33) - 1);
  const std::uint8_t pes[] = {0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x80, 0x80, 0x05,
                              static_cast<std::uint8_t>(0x21 | ((pts >> 29) & 0x0E)),
                              static_cast<std::uint8_t>(pts >> 22),
                              static_cast<std::uint8_t>(0x01 | ((pts >> 14) & 0xFE)),
                              static_cast<std::uint8_t>(pts >> 7),
                              static_cast<std::uint8_t>(0x01 | ((pts << 1) & 0xFE))};
  std::memcpy(p.data() + 12, pes, sizeof pes);
  return p;
}

// Each case files a leading video packet, so its first push is a chunk without time. At 0.2 s a
// chunk and a 30 s minimum, 150 chunks x 0.2 = 30 s are kept; ten 1 s chunks under a 30 s minimum
// are all kept.
TEST(RamBuffer, the_buffer_is_trimmed_by_the_time_it_covers_not_by_its_chunk_count) {
  struct Case {
    const char* name;
    double first_pts;     // seconds
    double chunk_seconds;
    int chunks;
    std::uint32_t min_seconds;
    std::size_t kept;
  };
  const Case cases[] = {
      {"one keyframe a second", 10.0, 1.0, 40, 30, 30},
      // Scene cuts make chunks of 0.2 s: a count of 32 would hold 6.4 s; the time rule holds 30 s.
      {"a keyframe at every cut, five a second", 10.0, 0.2, 200, 30, 150},
      {"across the 26.5 h wrap of the timestamps", 95443.0, 1.0, 40, 30, 30},
      {"less recorded than asked: nothing goes", 0.0, 1.0, 10, 30, 10},
  };
  for (const auto& c : cases) {
    RamBufferContents b;
    b.min_seconds = c.min_seconds;
    file(b, video());
    for (int i = 0; i < c.chunks; ++i) {
      file(b, keyframe_at(c.first_pts + i * c.chunk_seconds));
      file(b, video());
    }
    EXPECT_EQ(b.chunks.size(), c.kept) << c.name;
    auto covered = seconds_covered_from(b, 0);
    // Coverage is only checked when something was dropped: it must reach the minimum, and one
    // chunk fewer must fall below it.
    if (c.kept < static_cast<std::size_t>(c.chunks)) {
      ASSERT_TRUE(covered) << c.name;
      EXPECT_GE(*covered, c.min_seconds) << c.name;
      EXPECT_LT(*covered - c.chunk_seconds, c.min_seconds) << c.name << ": one chunk more than needed";
    }
  }
}

// Each push_second files a keyframe and 100 video packets, 101 packets in all. The first keyframe
// lands in an empty chunk and pushes nothing, so three calls leave two chunks with times 0 and 1.
TEST(RamBuffer, the_storage_of_a_chunk_that_falls_out_is_reused_unless_a_saver_holds_it) {
  RamBufferContents b;
  b.min_seconds = 2;
  double t = 0;
  auto push_second = [&] {
    file(b, keyframe_at(t));
    for (int i = 0; i < 100; ++i) file(b, video());
    t += 1.0;
  };
  for (int i = 0; i < 3; ++i) push_second();
  ASSERT_EQ(b.chunks.size(), 2u);
  const std::uint8_t* oldest = b.chunks.front()->data();
  push_second();  // the oldest falls out; its storage waits for the next chunk
  EXPECT_EQ(b.chunks.size(), 2u);
  push_second();
  EXPECT_EQ(b.current.data(), oldest) << "the next chunk is written into the storage that fell out";

  // Copying the shared pointer stands for a saver; the buffer must not write into storage someone
  // else still holds.
  Chunk held_by_saver = b.chunks.front();
  const std::uint8_t* held = held_by_saver->data();
  push_second();  // the held chunk falls out
  push_second();
  EXPECT_NE(b.current.data(), held);
  EXPECT_EQ(held_by_saver->size(), 101u * 188) << "a chunk a saver holds never changes";
}

TEST(RamBuffer, held_bytes_count_what_the_chunks_hold_not_what_they_reserve) {
  RamBufferContents b;
  auto chunk = std::make_shared<std::vector<std::uint8_t>>(900'000);
  chunk->reserve(1'300'000);
  b.chunks.push_back(chunk);
  b.current.reserve(5000);
  b.current.resize(188);
  // 900,000 bytes in the chunk plus the 188 in current; the reserved room is not counted.
  EXPECT_EQ(ram_buffer_held_bytes(b), 900'188u);
}

TEST(RamBuffer, the_reader_thread_keeps_the_contents_after_the_writer_closes) {
  const Bytes& ts = ffmpeg_stream();
  ASSERT_FALSE(ts.empty());
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto buffer = make_ram_buffer(100);
  // read_ts_stream runs on its own thread from the pipe's read end and returns once the writer
  // closes its end.
  std::thread reader(read_ts_stream, buffer, proc::UniqueFd(fds[0]), std::chrono::milliseconds(5));
  std::thread writer([&] {
    std::mt19937 rng(5);
    std::uniform_int_distribution<std::size_t> size(1, 9000);
    std::size_t pos = 0;
    while (pos < ts.size()) {
      std::size_t n = std::min(size(rng), ts.size() - pos);
      ssize_t w = ::write(fds[1], ts.data() + pos, n);
      if (w <= 0) break;
      pos += static_cast<std::size_t>(w);
    }
    ::close(fds[1]);
  });
  writer.join();
  reader.join();
  // A count of 1 shows the reader thread dropped its copy of the shared buffer when it returned.
  EXPECT_EQ(buffer.use_count(), 1);  // the reader let go of the buffer
  buffer->with_locked([&](const RamBufferContents& b) { expect_matches_reference(b, ts, reference_parse(ts)); });
}

TEST(RamBuffer, a_snapshot_shares_the_stored_chunks_instead_of_copying_them) {
  auto buffer = make_ram_buffer(10);
  // A buffer without PAT and PMT has nothing playable, so it gives no snapshot.
  EXPECT_FALSE(snapshot_newest_chunks(*buffer, 5)) << "no tables yet, nothing playable";
  buffer->with_locked([](RamBufferContents& b) {
    file(b, packet(kPatPid, true, -1, false));
    file(b, packet(kPmtPid, true, -1, false));
    for (int i = 0; i < 4; ++i) {
      file(b, keyframe());
      file(b, video());
    }
  });
  // The PAT and PMT make chunk 0, and keyframes 2 to 4 push three more, so four chunks are stored
  // and the fourth keyframe with its video packet is current.
  auto snap = snapshot_newest_chunks(*buffer, 2);
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->chunks.size(), 2u);
  buffer->with_locked([&](const RamBufferContents& b) {
    // The same objects, not copies: the snapshot holds the buffer's shared pointers.
    EXPECT_EQ(snap->chunks[0].get(), b.chunks[b.chunks.size() - 2].get());
    EXPECT_EQ(snap->chunks[1].get(), b.chunks.back().get());
    EXPECT_EQ(*snap->current, b.current);
  });
  // Asking for more chunks than are stored gives all four.
  EXPECT_EQ(snapshot_newest_chunks(*buffer, 50)->chunks.size(), 4u);
}

// Keyframes 1, 2 and 3 s apart, as a grab that falls behind and catches up again could leave them: the chunks
// a clip needs are counted by their time, never by their number.
TEST(RamBuffer, a_snapshot_by_seconds_takes_the_fewest_newest_chunks_that_hold_them) {
  auto request = ffmpeg_command();
  // Keyframes are forced at 0, 1, 3, 6, 7, 8 and 9 s, and -g 300 keeps ffmpeg from adding any
  // within the 10 s.
  request.args.insert(request.args.end(),
                      {"-f", "lavfi", "-i", "testsrc2=s=320x180:r=30", "-t", "10", "-c:v", "libx264", "-preset",
                       "veryfast", "-force_key_frames", "0,1,3,6,7,8,9", "-g", "300", "-sc_threshold", "0", "-bf",
                       "0", "-pix_fmt", "yuv420p", "-f", "mpegts", "-mpegts_pmt_start_pid", "0x1000",
                       "-mpegts_start_pid", "0x100", "pipe:1"});
  auto out = proc::run(request, std::chrono::seconds(60));
  ASSERT_TRUE(out && out->status.success());
  // 600 seconds is more than the stream covers, so nothing is dropped.
  auto buffer = make_ram_buffer(600);
  TsReader reader(buffer);
  reader.feed(std::span(reinterpret_cast<const std::uint8_t*>(out->out.data()), out->out.size()));

  // The start of each chunk a snapshot takes, in seconds of the stream (which starts at 1.4 s).
  auto starts = [&](double seconds) {
    auto snap = snapshot_newest_seconds(*buffer, seconds);
    std::vector<double> at;
    if (!snap) return at;
    // Each chunk's start time is in 90 kHz ticks, turned into whole seconds of the stream.
    for (const auto& chunk : snap->chunks) at.push_back(std::round(*chunk_start_pts(*chunk) / 90000.0 - 1.4));
    at.push_back(std::round(*chunk_start_pts(*snap->current) / 90000.0 - 1.4));
    EXPECT_EQ(snap->start_pts, chunk_start_pts(snap->chunks.empty() ? *snap->current : *snap->chunks.front()));
    return at;
  };
  // The newest frame is at 9.97 s.
  EXPECT_EQ(starts(0.5), (std::vector<double>{9}));
  EXPECT_EQ(starts(2.5), (std::vector<double>{7, 8, 9}));
  EXPECT_EQ(starts(4.5), (std::vector<double>{3, 6, 7, 8, 9}));
  // The chunk before the first keyframe has no start time and is not taken.
  EXPECT_EQ(starts(60), (std::vector<double>{0, 1, 3, 6, 7, 8, 9})) << "all there is, from the first keyframe";
  buffer->with_locked([](const RamBufferContents& b) {
    // Held time runs from the first keyframe at 0 to the newest frame at 9.97 s.
    EXPECT_NEAR(ram_buffer_held_seconds(b), 9.97, 0.02);
    EXPECT_EQ(b.video_packets > 300, true);
  });
  // A buffer fed nothing has neither tables nor times, so it gives no snapshot.
  EXPECT_FALSE(snapshot_newest_seconds(*make_ram_buffer(5), 5)) << "nothing seen yet";
}

}  // namespace
}  // namespace zembra
