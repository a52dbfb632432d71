#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include <fmt/ranges.h>

#include "clip_test_env.h"
#include "clips/clip_metadata.h"
#include "clips/clip_remux.h"
#include "clips/replay_save.h"
#include "clips/save_requests.h"
#include "clips/thumbnail.h"
#include "capture/supervisor.h"
#include "common/time.h"
#include "core/busy_jobs.h"
#include "fakes/app_fixture.h"
#include "games/stats.h"

namespace zembra::testing {
namespace {

using namespace std::chrono_literals;

GameSettings game_length(std::optional<std::uint32_t> seconds) {
  GameSettings g;
  g.clip_seconds = seconds;
  return g;
}

// ---- The pieces ----

TEST(SaveLength, lengths_follow_the_settings_the_squad_event_and_the_longest_length) {
  Settings s;
  s.clip_seconds = 30;
  EXPECT_EQ(clip_seconds_for(s, std::nullopt, longest_clip_seconds(s)), 30u);
  s.clip_seconds = 3;
  EXPECT_EQ(clip_seconds_for(s, std::nullopt, longest_clip_seconds(s)), 5u);
  s.clip_seconds = 30;
  s.game_settings["Big Game"] = game_length(900);
  s.game_settings["Short"] = game_length(2);
  s.game_settings["Follows"] = game_length(std::nullopt);
  const std::uint32_t longest = longest_clip_seconds(s);
  EXPECT_EQ(longest, 600u);
  EXPECT_EQ(clip_seconds_for(s, "big game", longest), 600u);
  EXPECT_EQ(clip_seconds_for(s, "Short", longest), 5u);
  EXPECT_EQ(clip_seconds_for(s, "Follows", longest), 30u);
  EXPECT_EQ(clip_seconds_for(s, "Unknown", longest), 30u);

  struct Squad {
    std::uint32_t seconds;
    std::uint64_t age_ms;
    std::uint32_t expected;
  };
  for (auto [seconds, age_ms, expected] : {Squad{10, 4500, 15}, Squad{2, 0, 3}, Squad{40, 0, 30},
                                           Squad{0xFFFFFFFF, 0xFFFFFFFFFFFFFFFF, 30}}) {
    EXPECT_EQ(squad_clip_seconds(SquadEvent{.game = "Foo", .seconds = seconds, .age_ms = age_ms}, 30), expected)
        << seconds << " " << age_ms;
  }
}

TEST(SaveLength, an_extension_happens_only_when_the_longer_clip_keeps_all_of_the_previous_one) {
  struct Case {
    std::uint64_t elapsed;
    std::uint32_t previous, own, longest;
    std::optional<std::uint32_t> expected;
  };
  const Case cases[] = {
      {10, 30, 30, 60, 41},
      {10, 30, 30, 30, std::nullopt},  // 41 s do not fit in 30: a new clip, the previous one stays
      {0, 5, 30, 60, 30},
      {19, 40, 5, 60, 60},
      {20, 40, 5, 60, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extended_seconds(c.elapsed, c.previous, c.own, c.longest), c.expected)
        << c.elapsed << " " << c.previous << " " << c.own << " " << c.longest;
  }
}

// Segments as the disk buffer holds them, with the video each holds, made up per case.
struct SegmentTable {
  explicit SegmentTable(fs::path folder) : dir(std::move(folder)) { fs::create_directories(dir); }
  fs::path dir;
  std::vector<SegmentEntry> segments;
  std::map<fs::path, SegmentVideo> video;
  // Segment `index` holds video from `from` to `to` seconds.
  void add(std::uint32_t index, double from, double to, bool keyframe = true) {
    fs::path p = dir / fmt::format("seg_{:06}.ts", index);
    EXPECT_TRUE(files::write_file_atomic(p, "x"));
    segments.push_back({index, p});
    if (to >= from) {
      video[p] = SegmentVideo{static_cast<std::uint64_t>(from * 90000), static_cast<std::uint64_t>(to * 90000), keyframe};
    }
  }
  std::vector<std::uint32_t> select(std::uint32_t newest, double seconds) {
    auto kept = select_segments(segments, newest, seconds, [&](const fs::path& p) -> std::optional<SegmentVideo> {
      auto it = video.find(p);
      return it == video.end() ? std::nullopt : std::optional(it->second);
    });
    std::vector<std::uint32_t> out;
    for (const auto& s : kept) out.push_back(s.index);
    return out;
  }
};

std::vector<std::uint32_t> range(std::uint32_t first, std::uint32_t last) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t i = first; i <= last; ++i) out.push_back(i);
  return out;
}

TEST(SaveLength, the_disk_cut_takes_the_fewest_newest_segments_that_hold_the_length) {
  // One-second segments 100..141 (frames at 30 fps): a 30 s clip ending with 140 starts at 110, so it lasts
  // 30.97 s; 141, written during the wait, stays out.
  TempDir dir;
  SegmentTable table(dir / "steady");
  for (std::uint32_t i = 100; i <= 141; ++i) table.add(i, i - 100, i - 100 + 29.0 / 30);
  EXPECT_EQ(table.select(140, 30), range(110, 140));
  EXPECT_EQ(table.select(140, 600), range(100, 140)) << "all there is";
  EXPECT_TRUE(table.select(99, 30).empty());

  // A grab that fell behind made segments of 3 s: fewer segments hold the same time.
  SegmentTable slow(dir / "slow");
  for (std::uint32_t i = 0; i <= 20; ++i) slow.add(i, 3.0 * i, 3.0 * i + 2.9);
  EXPECT_EQ(slow.select(20, 30), range(10, 20));

  // The first segment of a recording may not open with a keyframe, an empty one holds no video, and the segment
  // being written may not hold any yet.
  SegmentTable odd(dir / "odd");
  odd.add(0, 0.0, 0.5, /*keyframe=*/false);
  for (std::uint32_t i = 1; i <= 4; ++i) odd.add(i, i - 0.5, i + 0.4);
  odd.add(5, 1.0, 0.0);  // empty
  EXPECT_EQ(odd.select(4, 30), range(1, 4));
  EXPECT_EQ(odd.select(5, 2), range(2, 4)) << "the clip ends with the newest segment that holds video";
  SegmentTable only_empty(dir / "empty");
  only_empty.add(0, 1.0, 0.0);
  EXPECT_TRUE(only_empty.select(0, 30).empty()) << "nothing to cut: the buffer is still empty";

  // Ages against the newest kept segment: more than N + 5 s older goes (the clip then starts after it), exactly
  // N + 5 s stays.
  auto newest = fs::last_write_time(table.dir / "seg_000140.ts");
  fs::last_write_time(table.dir / "seg_000111.ts", newest - 36s);
  fs::last_write_time(table.dir / "seg_000112.ts", newest - 35s);
  fs::last_write_time(table.dir / "seg_000113.ts", newest + 60s);
  EXPECT_EQ(table.select(140, 30), range(112, 140));
}

TEST(SaveLength, the_output_arguments_copy_every_stream_and_name_the_three_tracks) {
  // Every stream starts at the keyframe's time, 1 ms early so that rounding never drops the keyframe.
  EXPECT_EQ(clip_output_args(false, 126000 + 90, "/c/.save.part"),
            (std::vector<std::string>{"-ss", "1.400000", "-map", "0", "-c", "copy", "-bsf:a", "aac_adtstoasc",
                                      "-movflags", "+faststart", "-f", "mp4", "/c/.save.part"}));
  EXPECT_EQ(clip_output_args(false, 0, "/c/x")[1], "0.000000");
  auto with_mic = clip_output_args(true, 90000, "/c/.save.part");
  EXPECT_EQ(std::vector<std::string>(with_mic.begin() + 10, with_mic.end() - 3),
            (std::vector<std::string>{"-metadata:s:a:0", "handler_name=Everything", "-metadata:s:a:1",
                                      "handler_name=Game and apps", "-metadata:s:a:2", "handler_name=Microphone"}));
  auto when = std::chrono::system_clock::now();
  std::string time = timefmt::local(when, "%Y-%m-%d %H-%M-%S");
  EXPECT_EQ(clip_file_stem("Halo: Reach", when), "Halo Reach " + time);
  EXPECT_EQ(clip_file_stem("../../x", when), "x " + time);
  EXPECT_EQ(clip_file_stem("Clip", when), "Clip " + time);
}

// A video packet that continues a frame, an audio packet, and a packet cut short.
TEST(SaveLength, the_segment_being_written_counts_up_to_the_start_of_its_last_frame) {
  TsPacket continued{};
  continued.fill(0xAB);
  continued[0] = kTsSyncByte;
  continued[1] = 0x01;  // video PID, no payload unit start
  continued[2] = 0x00;
  TsPacket sound = continued;
  sound[1] = 0x41;  // a new PES on another PID
  sound[2] = 0x01;
  const TsPacket key = keyframe_packet(90000), next = keyframe_packet(93000);
  struct Case {
    std::vector<TsPacket> packets;
    std::size_t cut_short;     // bytes of one more packet at the end
    std::size_t whole_packets;  // what counts as complete
  };
  const Case cases[] = {
      {{key, continued, sound, next, continued}, 100, 3},
      {{key, continued, sound, next}, 0, 3},
      {{key, continued, continued}, 187, 0},  // the only frame may still grow
      {{sound, sound}, 0, 0},
      {{}, 50, 0},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> bytes;
    for (const auto& p : c.packets) bytes.insert(bytes.end(), p.begin(), p.end());
    bytes.resize(bytes.size() + c.cut_short, 0x47);
    auto prefix = complete_ts_prefix(bytes);
    EXPECT_EQ(prefix.data(), bytes.data());
    EXPECT_EQ(prefix.size(), c.whole_packets * kTsPacketSize) << c.packets.size() << " packets";
  }
}

// ---- Saves from a recording ----

// One recording per test run, kept as a stream (the RAM buffer's input) and as segments (the disk buffer).
struct Recording {
  fs::path dir;
  fs::path stream;
  fs::path segments;
};

const Recording& recording() {
  static const Recording* made = [] {
    auto* r = new Recording();
    r->dir = test_root() / "recording";
    fs::create_directories(r->dir);
    r->stream = recorder_stream(r->dir);
    r->segments = r->dir / "segments";
    recorder_segments(r->segments);
    return r;
  }();
  return *made;
}

struct SaveFixture : AppFixture {
  SaveFixture() {
    Settings s = state.settings.copy();
    s.clip_seconds = 5;
    s.clip_sound = "off";
    s.save_popup = false;  // tell the user by notification, which the fake desktop records
    // Whatever application is in front of the test display, every save lands in the clips folder as "Clip ...".
    s.game_folders = false;
    s.name_by_game = false;
    state.settings.set(s);
    fs::create_directories(state.data_dir);
    state.clips.set(load_clip_store(state.data_dir));
    last_save().set(std::nullopt);
    stats().set(StatsRecord{state.data_dir / "stats.json", Counters{}});
  }
  ~SaveFixture() {
    stop_replay(app);
    stats().set(std::nullopt);
  }
  void change(const std::function<void(Settings&)>& fn) {
    Settings s = state.settings.copy();
    fn(s);
    state.settings.set(s);
  }
  void record_in_ram(std::shared_ptr<RamReplayBuffer> buffer, bool separate_mic = true) {
    auto rec = fake_recorder(dir / "buffer", true);
    use_ram_buffer(*rec, std::move(buffer));
    rec->six_channels = rec->footage->six_channels = separate_mic;
    fill_recorder_slot(app, std::move(rec));
  }
  // The disk buffer's recorder has ended, so a save does not wait for a segment that never completes.
  void record_on_disk(const fs::path& segments, bool separate_mic = true) {
    auto rec = fake_recorder(segments, false, {"true"});
    rec->six_channels = rec->footage->six_channels = separate_mic;
    rec->footage->writing = false;
    fill_recorder_slot(app, std::move(rec));
  }
  fs::path clips() { return state.settings.copy().output_dir; }
  // Every file below the test's folder whose name ends in `suffix`.
  std::vector<fs::path> files_ending(std::string_view suffix) {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
      if (e.path().string().ends_with(suffix)) out.push_back(e.path());
    }
    return out;
  }
  Counters counters() { return stats().copy()->counters; }
  // The saves' steady clock, which only the test moves: the extension counts whole seconds between cuts.
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  SaveClock clock{.steady = [this] { return now; }, .wall = [] { return std::chrono::system_clock::now(); }};
  Result<SavedClip> save() { return save_replay_clip(app, std::nullopt, false, clock); }
  // A 5 s save from the RAM buffer while another game's 20 s leave room for longer clips.
  Result<SavedClip> first_save_with_room_to_extend() {
    change([](Settings& s) { s.game_settings["Longer"] = game_length(20); });
    record_in_ram(filled_ram_buffer(recording().stream));
    return save();
  }
  // A recorder in the slot whose RAM buffer has not seen anything yet, as one just started.
  void record_nothing_yet() { record_in_ram(make_ram_buffer(5)); }
};



// Saves write their MP4 with `writer` while this lives: the FFmpeg program is what takes over when the copy in
// the app fails, and must make the same clip.
class WriterFor {
 public:
  explicit WriterFor(ClipWriter writer) { set_clip_writer(writer); }
  ~WriterFor() { set_clip_writer(ClipWriter::InProcess); }
  WriterFor(const WriterFor&) = delete;
  WriterFor& operator=(const WriterFor&) = delete;
};

constexpr ClipWriter kWriters[] = {ClipWriter::InProcess, ClipWriter::Program};

std::string writer_name(ClipWriter writer) { return writer == ClipWriter::InProcess ? "in the app" : "ffmpeg program"; }

// Where each kind of stream of a clip ends, in seconds.
std::map<std::string, double> stream_ends(const fs::path& clip) {
  auto info = probe(clip, {"-show_entries", "stream=codec_type,start_time,duration"});
  std::map<std::string, double> ends;
  for (const auto& stream : info["streams"]) {
    double end = std::stod(stream.value("start_time", "0")) + std::stod(stream.value("duration", "0"));
    double& kept = ends[stream.value("codec_type", "")];
    kept = std::max(kept, end);
  }
  return ends;
}

// Every flash in the clip comes with its beep, within 50 ms.
void expect_clip_in_sync(const fs::path& clip) {
  auto flashes = flash_times(clip);
  auto beeps = beep_times(clip);
  ASSERT_FALSE(flashes.empty()) << clip;
  for (double flash : flashes) {
    double nearest = 1e9;
    for (double beep : beeps) nearest = std::abs(beep - flash) < std::abs(nearest - flash) ? beep : nearest;
    EXPECT_NEAR(flash, nearest, 0.05) << "flash at " << flash << " s, nearest beep at " << nearest << " s";
  }
}

TEST(ReplaySave, a_ram_save_gives_the_asked_length_from_a_keyframe_in_sync_with_named_tracks) {
  for (ClipWriter writer : kWriters) {
    SCOPED_TRACE(writer_name(writer));
    WriterFor written_by(writer);
    SaveFixture f;
    LogWatch log;
    f.record_in_ram(filled_ram_buffer(recording().stream));
    auto saved = save_replay_clip(f.app, std::nullopt, false);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_FALSE(log.contains("the ffmpeg program")) << "nothing fell back to the program: " << log.text();
    const Clip& clip = saved->clip;
    EXPECT_FALSE(saved->extended);
    EXPECT_EQ(clip.path.parent_path(), f.clips());
    EXPECT_TRUE(clip.name.starts_with("Clip ")) << clip.name;
    // Five whole one-second chunks and the half second being filled (the sound may begin a little earlier).
    EXPECT_NEAR(clip.duration, 5.5, 0.35);
    EXPECT_TRUE(starts_on_keyframe(clip.path));
    EXPECT_EQ(audio_handler_names(clip.path), (std::vector<std::string>{"Everything", "Game and apps", "Microphone"}));
    expect_clip_in_sync(clip.path);
    EXPECT_EQ(clip.thumb, thumbnail_path(clip.path));
    EXPECT_TRUE(fs::exists(thumbnail_path(clip.path)));

    auto events = f.desktop.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "clip-saved");
    EXPECT_EQ(events[0].payload, *serialize_clip(clip));
    EXPECT_EQ(f.counters().saved, 1u);
    EXPECT_EQ(busy_jobs(), 0);
    EXPECT_TRUE(f.files_ending(".part").empty());
    ASSERT_TRUE(last_save().copy());
    EXPECT_EQ(last_save().copy()->path, clip.path);
    EXPECT_EQ(last_save().copy()->seconds, 5u);
  }
}

TEST(ReplaySave, the_warm_up_runs_a_save_in_memory_and_keeps_nothing) {
  SaveFixture f;
  f.record_nothing_yet();
  EXPECT_FALSE(warm_up_saves(f.app)) << "no footage yet";
  LogWatch log;
  f.record_in_ram(filled_ram_buffer(recording().stream));
  EXPECT_TRUE(warm_up_saves(f.app));
  f.record_on_disk(recording().segments);
  EXPECT_TRUE(warm_up_saves(f.app));

  EXPECT_FALSE(log.contains("the ffmpeg program")) << log.text();
  EXPECT_TRUE(!fs::exists(f.clips()) || fs::is_empty(f.clips()));
  EXPECT_TRUE(f.files_ending(".part").empty());
  EXPECT_TRUE(f.desktop.events().empty());
  EXPECT_EQ(f.counters().saved, 0u);
  EXPECT_FALSE(last_save().copy());
  EXPECT_EQ(busy_jobs(), 0);
  // A save after it is a save like any other.
  auto saved = f.save();
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(fs::exists(thumbnail_path(saved->clip.path)));
}

TEST(ReplaySave, a_disk_save_takes_the_newest_segments_and_keeps_the_sync) {
  for (ClipWriter writer : kWriters) {
    SCOPED_TRACE(writer_name(writer));
    WriterFor written_by(writer);
    SaveFixture f;
    LogWatch log;
    f.record_on_disk(recording().segments);
    auto saved = save_replay_clip(f.app, std::nullopt, false);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_FALSE(log.contains("the ffmpeg program")) << "nothing fell back to the program: " << log.text();
    // The newest segment ends at 11.5 s; five seconds before its last frame lies in the segment from 6 s.
    EXPECT_NEAR(saved->clip.duration, 5.5, 0.35);
    EXPECT_TRUE(starts_on_keyframe(saved->clip.path));
    EXPECT_EQ(audio_handler_names(saved->clip.path),
              (std::vector<std::string>{"Everything", "Game and apps", "Microphone"}));
    expect_clip_in_sync(saved->clip.path);
  }
}

// The segment FFmpeg is writing joins the clip as far as it is written, without waiting for it to close: its
// last frame, which may not be whole yet, and the sound cut short with it stay out.
TEST(ReplaySave, a_disk_save_reads_the_segment_being_written_up_to_its_last_whole_frame) {
  SaveFixture f;
  fs::path segments = f.dir / "writing";
  fs::create_directories(segments);
  for (const auto& s : list_segments(recording().segments)) fs::copy_file(s.path, segments / s.path.filename());
  // The newest segment holds 11 s to 11.5 s; FFmpeg has written 90 % of it, and not on a packet's end (its sound,
  // which the muxer gathers into larger packets, trails the picture).
  fs::path newest = list_segments(segments).back().path;
  fs::resize_file(newest, fs::file_size(newest) * 9 / 10 + 77);
  auto rec = fake_recorder(segments, false);
  rec->six_channels = rec->footage->six_channels = true;
  ASSERT_TRUE(rec->footage->writing);
  fill_recorder_slot(f.app, std::move(rec));

  LogWatch log;
  auto saved = f.save();
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_FALSE(log.contains("the ffmpeg program")) << log.text();
  EXPECT_GT(saved->clip.duration, 5.15) << "the segment being written is part of the clip";
  EXPECT_LT(saved->clip.duration, 5.5);
  auto ends = stream_ends(saved->clip.path);
  EXPECT_NEAR(ends["video"], ends["audio"], 0.04) << "the clip ends where its sound ends";
  EXPECT_TRUE(starts_on_keyframe(saved->clip.path));
  expect_clip_in_sync(saved->clip.path);
  // Every frame and every sound packet decodes.
  auto decoded = proc::run(proc::SpawnRequest{.program = "ffmpeg", .args = {"-v", "error", "-i",
                                                                             saved->clip.path.string(), "-map", "0",
                                                                             "-f", "null", "-"}},
                           std::chrono::seconds(60));
  ASSERT_TRUE(decoded && decoded->status.success());
  EXPECT_EQ(decoded->err, "");
}

// A buffer may hold sound from before the keyframe a clip opens with (FFmpeg writes each stream as it comes);
// the clip leaves it out, so its picture and sound start together.
TEST(ReplaySave, every_stream_of_a_clip_starts_at_its_first_keyframe) {
  SaveFixture f;
  fs::path segments = f.dir / "sound first";
  fs::create_directories(segments);
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=320x180:r=30:d=4", "-f", "lavfi", "-i", "sine=f=440:d=6", "-map", "0:v",
          "-map", "1:a", "-vf", "setpts=PTS+2/TB", "-c:v", "libx264", "-preset", "ultrafast", "-g", "30", "-bf", "0",
          "-c:a", "aac", "-f", "mpegts", "-mpegts_pmt_start_pid", "0x1000", "-mpegts_start_pid", "0x100",
          (segments / "seg_000000.ts").string()});
  f.record_on_disk(segments, false);
  auto saved = f.save();
  ASSERT_TRUE(saved) << saved.error();
  auto info = probe(saved->clip.path, {"-show_entries", "stream=codec_type,start_time"});
  std::map<std::string, double> starts;
  for (const auto& stream : info["streams"]) {
    starts[stream.value("codec_type", "")] = std::stod(stream.value("start_time", "99"));
  }
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_NEAR(starts["video"], 0.0, 0.03);
  EXPECT_NEAR(starts["audio"], 0.0, 0.03) << "the sound starts before the picture";
  EXPECT_NEAR(saved->clip.duration, 4.0, 0.1);
}

// The newest stretch of a buffer holds picture whose sound is not written yet: a clip ends where its sound ends,
// rather than with a silent moment, unless the sound stopped long before the picture.
TEST(ReplaySave, a_clip_ends_where_its_sound_ends_unless_the_sound_stopped_long_before_the_picture) {
  struct Case {
    std::vector<std::string> track_seconds;  // of 4 s of picture; three tracks with a separate microphone
    double picture_end;
  };
  const Case cases[] = {{{"3.6"}, 3.6}, {{"4"}, 4.0}, {{"2"}, 4.0}, {{"4", "3.6", "4"}, 3.6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} s of sound", fmt::join(c.track_seconds, " s, ")));
    SaveFixture f;
    fs::path segments = f.dir / "sound ends";
    fs::create_directories(segments);
    std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=s=320x180:r=30:d=4"};
    for (const auto& seconds : c.track_seconds) args.insert(args.end(), {"-f", "lavfi", "-i", "sine=f=440:d=" + seconds});
    args.insert(args.end(), {"-map", "0:v"});
    for (std::size_t i = 1; i <= c.track_seconds.size(); ++i) args.insert(args.end(), {"-map", fmt::format("{}:a", i)});
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-g", "30", "-bf", "0", "-c:a", "aac", "-f",
                             "mpegts", "-mpegts_pmt_start_pid", "0x1000", "-mpegts_start_pid", "0x100",
                             (segments / "seg_000000.ts").string()});
    ffmpeg(args);
    f.record_on_disk(segments, c.track_seconds.size() == 3);
    auto saved = f.save();
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_NEAR(stream_ends(saved->clip.path)["video"], c.picture_end, 0.05);
  }
}

// The recorder's stream split where its sound falls behind: everything up to `seconds` into the recording, and
// the sound after it, which reaches the buffer later (as at a recording's start on a busy machine).
struct LateSound {
  std::vector<std::uint8_t> first;
  std::vector<std::uint8_t> late;
};

enum class Held { Sound, Everything };

LateSound split_after(const fs::path& stream, double seconds, Held which) {
  std::string bytes = read_text(stream);
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::optional<std::uint64_t> start;
  std::set<std::uint16_t> held;
  LateSound out;
  for (std::size_t at = 0; at + kTsPacketSize <= bytes.size(); at += kTsPacketSize) {
    const std::uint8_t* p = data + at;
    const std::uint16_t pid = ts_pid(p);
    auto pts = packet_pts(p);
    if (pid == kVideoPid && pts && !start) start = pts;
    const bool media = pid != kPatPid && pid != kPmtPid && pid != 0x11;
    const bool may_hold = media && (which == Held::Everything || pid != kVideoPid);
    if (may_hold && start && pts && *pts > *start + static_cast<std::uint64_t>(seconds * 90000)) held.insert(pid);
    auto& to = held.contains(pid) ? out.late : out.first;
    to.insert(to.end(), p, p + kTsPacketSize);
  }
  return out;
}

LateSound split_sound_after(const fs::path& stream, double seconds) { return split_after(stream, seconds, Held::Sound); }

// A RAM buffer as a recorder that writes on fills it: it holds the first part of `split` now, and the late part
// once `after` has passed.
struct ArrivingFootage {
  std::shared_ptr<RamReplayBuffer> buffer = make_ram_buffer(1000);
  TsReader reader{buffer};
  std::jthread arrives;

  ArrivingFootage(const LateSound& split, std::chrono::milliseconds after) {
    reader.feed(split.first);
    arrives = std::jthread([this, &split, after] {
      std::this_thread::sleep_for(after);
      reader.feed(split.late);
    });
  }
};

TEST(ReplaySave, a_save_waits_for_sound_that_is_behind_its_picture_while_the_recorder_writes) {
  const LateSound split = split_sound_after(recording().stream, 1.0);
  ASSERT_FALSE(split.late.empty());
  auto buffer = make_ram_buffer(1000);
  TsReader reader(buffer);
  reader.feed(split.first);
  EXPECT_GT(picture_ahead_of_sound(std::vector{std::span<const std::uint8_t>(split.first)}).value_or(0), 5.0);

  // The sound arrives a second after the save was asked for: the clip holds it.
  {
    SaveFixture f;
    LogWatch log;
    ArrivingFootage footage(split, 1s);
    f.record_in_ram(footage.buffer);
    auto saved = f.save();
    ASSERT_TRUE(saved) << saved.error();
    auto ends = stream_ends(saved->clip.path);
    EXPECT_GT(ends["audio"], ends["video"] - 0.3) << "the clip has its sound to its end";
    EXPECT_TRUE(log.contains("[clip] waited")) << log.text();
    EXPECT_FALSE(log.contains("the ffmpeg program")) << "the sound is described though it lies later" << log.text();
  }
  // Sound that never comes is waited for a few seconds, and the picture is saved without it.
  {
    SaveFixture f;
    LogWatch log;
    f.record_in_ram(buffer);
    auto saved = f.save();
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_TRUE(log.contains("[clip] saved with the recording's sound")) << log.text();
  }
  // A recorder that has stopped writes no more sound: nothing is waited for.
  {
    SaveFixture f;
    LogWatch log;
    auto stopped = make_ram_buffer(1000);
    TsReader stopped_reader(stopped);
    stopped_reader.feed(split_sound_after(recording().stream, 8.0).first);
    f.record_in_ram(stopped);
    footage_to_cut(f.app)->writing = false;
    auto saved = f.save();
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_FALSE(log.contains("[clip] waited")) << log.text();
    EXPECT_TRUE(log.contains("[clip] saved with the recording's sound 3.")) << log.text();
  }
}

// On a busy machine the mixer waits longer for late sound, and FFmpeg, which interleaves the picture with the
// sound, writes the footage that much later. A save waits out what the longer wait adds, so its clip reaches as
// near the moment it was asked for as on a calm machine.
TEST(ReplaySave, a_save_on_a_busy_machine_waits_out_the_mixers_longer_wait) {
  // The footage holds 4 s of the recording when the save is asked for 5; the rest comes half a second later.
  const LateSound split = split_after(recording().stream, 4.0, Held::Everything);
  ASSERT_FALSE(split.late.empty());
  for (const bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "the mixer waits 1.8 s" : "the mixer waits as usual");
    SaveFixture f;
    LogWatch log;
    ArrivingFootage footage(split, 500ms);
    f.record_in_ram(footage.buffer);
    auto sound = std::make_shared<SourceList>();
    sound->written_behind_ms = busy ? 1800 : 450;
    footage_to_cut(f.app)->sound = sound;
    auto saved = f.save();
    ASSERT_TRUE(saved) << saved.error();
    if (busy) {
      EXPECT_TRUE(log.contains("[clip] waited 1300 ms for the recording")) << log.text();
      EXPECT_GT(saved->clip.duration, 5.0) << "the footage that came while the save waited is in the clip";
    } else {
      EXPECT_FALSE(log.contains("[clip] waited")) << log.text();
      EXPECT_LT(saved->clip.duration, 4.5) << "only what the footage held when the save was asked for";
    }
    expect_clip_in_sync(saved->clip.path);
  }
}

TEST(ReplaySave, one_track_without_a_separate_microphone_gets_no_names) {
  SaveFixture f;
  TempDir dir;
  f.record_in_ram(filled_ram_buffer(recorder_stream(dir.path(), {.seconds = 3, .separate_mic = false})), false);
  auto saved = save_replay_clip(f.app, std::nullopt, false);
  ASSERT_TRUE(saved) << saved.error();
  auto names = audio_handler_names(saved->clip.path);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_NE(names[0], "Everything");
}

TEST(ReplaySave, a_save_within_20_s_extends_the_previous_clip_and_carries_its_star) {
  SaveFixture f;
  LogWatch log;
  auto first = f.first_save_with_room_to_extend();
  ASSERT_TRUE(first) << first.error();
  f.state.clips.with_locked([&](ClipStore& s) { set_clip_favorite(s, first->clip.path, true); });
  f.now += 3s;

  auto second = f.save();
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->extended);
  EXPECT_NE(second->clip.path, first->clip.path);
  EXPECT_FALSE(fs::exists(first->clip.path));
  EXPECT_FALSE(fs::exists(thumbnail_path(first->clip.path)));
  EXPECT_TRUE(second->clip.favorite);
  // 3 s since the previous cut, and the previous clip's 5.5 s rounded up, plus one: 10 whole chunks and the one
  // being filled.
  EXPECT_EQ(last_save().copy()->seconds, 10u);
  EXPECT_NEAR(second->clip.duration, 10.5, 0.35);
  f.state.clips.with_locked([&](ClipStore& s) { EXPECT_FALSE(is_clip_favorite(s, first->clip.path)); });
  EXPECT_TRUE(log.contains(fmt::format("[clip] extended {} -> {}", first->clip.path.string(),
                                       second->clip.path.string())));
  std::vector<std::string> names;
  for (const auto& e : f.desktop.events()) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"clip-saved", "clips-moved", "clip-saved"}));
  EXPECT_EQ(f.counters().saved, 1u);  // an extension is not a new clip
  EXPECT_EQ(saved_title(second->extended, true), "Clip extended");
}

TEST(ReplaySave, an_extension_that_would_lose_footage_keeps_both_clips) {
  SaveFixture f;
  LogWatch log;
  auto first = f.first_save_with_room_to_extend();
  ASSERT_TRUE(first) << first.error();
  // Asked for 17 s, but the buffer holds 11.5: the new clip would not reach back to the start of the previous one.
  f.now += 10s;
  auto second = f.save();
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->extended);
  EXPECT_TRUE(fs::exists(first->clip.path));
  EXPECT_TRUE(fs::exists(second->clip.path));
  EXPECT_TRUE(log.contains("does not hold all of it"));
}

TEST(ReplaySave, extending_counts_from_the_cut_and_reads_the_clips_folder_with_or_without_a_final_slash) {
  SaveFixture f;
  f.change([&](Settings& s) { s.output_dir = s.output_dir.string() + "/"; });
  auto first = f.first_save_with_room_to_extend();
  ASSERT_TRUE(first) << first.error();
  // The thumbnail and the bookkeeping after the cut take no time on this clock: 2 s after the cut are 2 s.
  f.now += 2s;
  auto second = f.save();
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->extended);
  EXPECT_FALSE(fs::exists(first->clip.path));
  EXPECT_EQ(last_save().copy()->seconds, 9u);

  // 20 s after the last save no longer extends.
  f.now += 20s;
  auto third = f.save();
  ASSERT_TRUE(third) << third.error();
  EXPECT_FALSE(third->extended);
  EXPECT_TRUE(fs::exists(second->clip.path));
}

TEST(ReplaySave, two_saves_in_the_same_second_give_two_files) {
  SaveFixture f;
  f.record_in_ram(filled_ram_buffer(recording().stream));
  SaveClock fixed = system_save_clock();
  auto now = std::chrono::system_clock::now();
  fixed.wall = [now] { return now; };
  // 5 s clips with nothing longer configured: a second save 0 s later would need 6 s and is a new clip.
  auto first = save_replay_clip(f.app, std::nullopt, false, fixed);
  auto second = save_replay_clip(f.app, std::nullopt, false, fixed);
  ASSERT_TRUE(first && second);
  std::string stem = first->clip.name;
  EXPECT_EQ(second->clip.name, stem + " (2)");
  EXPECT_TRUE(fs::exists(first->clip.path));
  EXPECT_TRUE(fs::exists(second->clip.path));
  EXPECT_FALSE(second->extended);
  EXPECT_EQ(f.counters().saved, 2u);
}

TEST(ReplaySave, a_failing_ffmpeg_leaves_no_file_and_gives_the_job_back) {
  SaveFixture f;
  LogWatch log;
  // Tables and chunks of the right shape, opening on keyframes, that hold nothing FFmpeg can read.
  auto junk = make_ram_buffer(10);
  TsPacket packet{};
  packet.fill(0xAB);
  packet[0] = kTsSyncByte;
  junk->with_locked([&](RamBufferContents& b) {
    b.pat = packet;
    b.pmt = packet;
  });
  for (std::uint64_t second = 1; second <= 3; ++second) push_keyframe_chunk(*junk, second * 90000);
  f.record_in_ram(junk);
  auto saved = f.save();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "ffmpeg failed to write the clip");

  fs::path broken = f.dir / "broken";
  fs::create_directories(broken);
  for (std::uint64_t i = 0; i < 3; ++i) {
    auto key = keyframe_packet((i + 1) * 90000);
    ASSERT_TRUE(files::write_file_atomic(broken / fmt::format("seg_{:06}.ts", i),
                                         std::string(key.begin(), key.end()) + std::string(188 * 10, '\xAB')));
  }
  f.record_on_disk(broken);
  EXPECT_EQ(f.save().error(), "ffmpeg failed to write the clip");

  EXPECT_EQ(log.count("[clip] save failed: ffmpeg failed to write the clip"), 2u);
  EXPECT_EQ(log.count("the ffmpeg program writes it"), 2u) << "the program takes over from the copy in the app";
  EXPECT_EQ(busy_jobs(), 0);
  EXPECT_TRUE(f.files_ending(".part").empty());
  EXPECT_TRUE(f.files_ending(".mp4").empty());
  EXPECT_TRUE(f.desktop.events().empty());
  EXPECT_FALSE(last_save().copy());
  EXPECT_EQ(f.counters().saved, 0u);
  EXPECT_TRUE(ffmpeg_children().empty());
}

// What a save answers in each state of the recorder: a clip, or a sentence that says why not.
TEST(ReplaySave, a_save_answers_for_every_state_of_the_recorder) {
  SaveFixture f;
  fs::path empty_first = f.dir / "empty first";
  fs::create_directories(empty_first);
  ASSERT_TRUE(files::write_file_atomic(empty_first / "seg_000000.ts", ""));
  auto kept_ram = [&] {
    auto kept = std::make_shared<ReplayFootage>();
    kept->ram = filled_ram_buffer(recording().stream);
    kept->writing = false;
    f.state.kept_footage.set(kept);
  };
  struct Case {
    std::string state;
    std::function<void()> setup;
    std::optional<std::string> error;  // none: a clip is saved
  };
  const Case cases[] = {
      {"off", [] {}, "Instant replay is off. Turn it on first."},
      {"paused for a game", [&] { f.state.paused_for.set("Foo"); },
       "Not recording while you play Foo. You can change that in Settings, Games."},
      {"restarting after a failure that left nothing", [&] { f.state.restarting = true; },
       "Instant replay is restarting; try again in a moment."},
      {"restarting, the failed recorder's buffer kept",
       [&] {
         f.state.restarting = true;
         kept_ram();
       },
       std::nullopt},
      {"just started, nothing seen yet", [&] { f.record_nothing_yet(); }, "the replay buffer is still empty"},
      {"just started after a failure, its buffer kept",
       [&] {
         f.record_nothing_yet();
         kept_ram();
       },
       std::nullopt},
      {"on disk, no segment yet", [&] { f.record_on_disk(f.dir / "no segments"); }, "the replay buffer is still empty"},
      {"on disk, only an empty first segment", [&] { f.record_on_disk(empty_first); },
       "the replay buffer is still empty"},
      {"recording in RAM", [&] { f.record_in_ram(filled_ram_buffer(recording().stream)); }, std::nullopt},
      {"recording on disk", [&] { f.record_on_disk(recording().segments); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    fill_recorder_slot(f.app, nullptr);
    f.state.kept_footage.set(nullptr);
    f.state.paused_for.set(std::nullopt);
    f.state.restarting = false;
    c.setup();
    f.now += 30s;  // never an extension
    auto saved = f.save();
    if (c.error) {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error(), *c.error);
    } else {
      ASSERT_TRUE(saved) << saved.error();
      EXPECT_NEAR(saved->clip.duration, 5.5, 0.35);
    }
  }
  EXPECT_EQ(busy_jobs(), 0);
}

TEST(ReplaySave, a_squad_moment_from_the_network_stays_inside_the_clips_folder) {
  SaveFixture f;
  f.record_in_ram(filled_ram_buffer(recording().stream));
  f.change([](Settings& s) {
    s.game_folders = true;
    s.name_by_game = true;
  });
  SquadEvent event{.moment = "m1", .game = "../../x", .seconds = 2, .from = {"Ann"}, .age_ms = 0};
  auto saved = save_replay_clip(f.app, event, false);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->clip.path.parent_path(), f.clips() / "x");
  EXPECT_TRUE(saved->clip.name.starts_with("x "));
  EXPECT_EQ(saved->clip.game, "../../x");
  EXPECT_EQ(saved->clip.moment, "m1");
  EXPECT_EQ(saved->clip.squad_from, "Ann");
  // Two seconds asked, none of age, plus one: three whole chunks and the current one.
  EXPECT_NEAR(saved->clip.duration, 3.5, 0.35);
  EXPECT_FALSE(last_save().copy());  // a squad moment is never extended, nor extends anything

  f.change([](Settings& s) { s.game_folders = false; });
  auto flat = save_replay_clip(f.app, event, false);
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->clip.path.parent_path(), f.clips());
  for (const auto& e : fs::recursive_directory_iterator(f.dir.path())) {
    if (e.path().filename().string().find("x ") == 0) {
      EXPECT_TRUE(files::path_within(e.path(), f.clips())) << e.path();
    }
  }
  EXPECT_EQ(f.counters().saved, 2u);
}

// An `ffmpeg` first on PATH that runs the real one after `shell` (lines of sh, with "$@" the arguments), for the
// rest of the scope.
class FfmpegWrapper {
 public:
  FfmpegWrapper(const fs::path& dir, const std::string& shell) : old_path_(std::getenv("PATH")) {
    fs::create_directories(dir);
    EXPECT_TRUE(files::write_file_atomic(dir / "ffmpeg", "#!/bin/sh\n" + shell + "\nexec /usr/bin/ffmpeg \"$@\"\n"));
    fs::permissions(dir / "ffmpeg", fs::perms::owner_all);
    ::setenv("PATH", (dir.string() + ":/usr/bin:/bin").c_str(), 1);
  }
  ~FfmpegWrapper() { ::setenv("PATH", old_path_.c_str(), 1); }
  FfmpegWrapper(const FfmpegWrapper&) = delete;
  FfmpegWrapper& operator=(const FfmpegWrapper&) = delete;

 private:
  std::string old_path_;
};

// The window asks for the status on its main thread; a save whose FFmpeg does nothing must not hold it up, nor
// the saves after it, and it must end with a sentence well before the user gives up on it.
TEST(ReplaySave, the_status_and_other_saves_go_on_while_a_saves_ffmpeg_is_stopped) {
  SaveFixture f;
  f.record_in_ram(filled_ram_buffer(recording().stream));
  WriterFor program(ClipWriter::Program);
  // The first FFmpeg stops itself before it reads anything; the others run.
  FfmpegWrapper stopped(f.dir / "bin", "if mkdir '" + (f.dir / "stopped-once").string() +
                                           "' 2>/dev/null; then kill -STOP $$; fi");
  Result<SavedClip> stuck = fail("not run");
  std::chrono::steady_clock::time_point answered;
  auto asked = std::chrono::steady_clock::now();
  std::thread first([&] {
    stuck = f.save();
    answered = std::chrono::steady_clock::now();
  });
  auto is_stopped = [] {
    auto children = child_process_list();
    return std::any_of(children.begin(), children.end(), [](const ChildProcess& c) { return c.state == 'T'; });
  };
  ASSERT_TRUE(wait_until(is_stopped, 30s));

  // Each answer comes at once: well within 100 ms (a busy machine may hold one call up a moment; one that waited
  // for the save would wait for seconds).
  int prompt = 0;
  for (int i = 0; i < 5; ++i) {
    auto start = std::chrono::steady_clock::now();
    std::string status = get_status(f.app);
    auto took = std::chrono::steady_clock::now() - start;
    prompt += took < 100ms;
    EXPECT_LT(took, 1s);
    EXPECT_NE(status.find(R"("recording":true)"), std::string::npos) << status;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_GE(prompt, 4);
  f.now += 30s;
  auto second = f.save();
  ASSERT_TRUE(second) << second.error();
  EXPECT_NEAR(second->clip.duration, 5.5, 0.35);

  first.join();
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error(), "ffmpeg stopped responding while writing the clip");
  EXPECT_LT(answered - asked, 30s) << "a stuck save must answer within seconds";
  EXPECT_TRUE(f.files_ending(".part").empty());
}

// A grab that falls behind (a busy machine, a game at full load) delivers a third of the frames asked for. The
// keyframes still come once a second, the supervisor still sees video arriving, and a clip still lasts the asked
// length up to one keyframe interval more.
TEST(ReplaySaveLive, a_grab_at_a_third_of_the_frame_rate_saves_the_asked_length_and_never_restarts) {
  REQUIRE_X_DISPLAY();
  SaveFixture f;
  f.change([](Settings& s) {
    Settings light = light_settings(true);
    light.output_dir = s.output_dir;
    light.clip_sound = "off";
    light.save_popup = false;
    light.game_folders = false;
    light.name_by_game = false;
    s = light;
  });
  f.state.buffer_dir = app_buffer_dir();
  // The grab is asked for 30 frames a second and delivers 10.
  FfmpegWrapper slow(f.dir / "bin",
                     "grab=0; for a do [ \"$a\" = x11grab ] && grab=1; done\n"
                     "if [ $grab = 1 ]; then prev=; for a do shift; [ \"$prev\" = -framerate ] && a=10; "
                     "set -- \"$@\" \"$a\"; prev=$a; done; fi");
  LogWatch log;
  std::jthread supervisor([&](std::stop_token stop) { run_supervisor(f.app, true, SupervisorSeams{}, stop); });
  auto pid = [&] { return f.state.recorder.with_locked([](const RecorderPtr& r) { return r ? r->child.pid() : -1; }); };
  // The buffer is trimmed to the clip length; then some more seconds pass, for the keyframes to show their pace.
  ASSERT_TRUE(wait_until([&] { return build_status(f.app).buffer_seconds >= 5; }, 90s, 250ms)) << log.text();
  std::this_thread::sleep_for(3s);
  const pid_t recording = pid();

  for (int save = 0; save < 3; ++save) {
    f.now += 30s;  // a new clip each time
    auto saved = f.save();
    ASSERT_TRUE(saved) << saved.error();
    // The clip's own frames: a keyframe interval is a second and up to one frame more, however slowly they come.
    auto packets = probe(saved->clip.path, {"-select_streams", "v", "-show_entries", "packet=pts_time,flags"})["packets"];
    std::vector<double> times, keys;
    for (const auto& p : packets) {
      double t = std::stod(p.value("pts_time", "0"));
      times.push_back(t);
      if (p.value("flags", "").find('K') != std::string::npos) keys.push_back(t);
    }
    std::sort(times.begin(), times.end());
    double gop = 0, frame = 0;
    for (std::size_t i = 1; i < keys.size(); ++i) gop = std::max(gop, keys[i] - keys[i - 1]);
    for (std::size_t i = 1; i < times.size(); ++i) frame = std::max(frame, times[i] - times[i - 1]);
    EXPECT_LT(static_cast<double>(times.size()) / saved->clip.duration, 15.0) << "the grab was not slowed";
    EXPECT_LT(gop, 1.0 + frame + 0.01) << "keyframes by the clock, one a second";
    EXPECT_GE(saved->clip.duration, 5.0 - 0.05) << "save " << save;
    EXPECT_LE(saved->clip.duration, 5.0 + gop + frame + 0.05) << "save " << save << ": up to one keyframe interval more";
    std::this_thread::sleep_for(1500ms);
  }
  EXPECT_EQ(pid(), recording) << "the recorder was restarted";
  EXPECT_FALSE(log.contains("capture stalled")) << log.text();
  EXPECT_FALSE(log.contains("restarting the replay buffer")) << log.text();
  supervisor.request_stop();
  supervisor.join();
  stop_replay(f.app);
}

// A full disk: the clips folder is a 1 MB file system that holds one earlier clip; and a read-only one. The test
// runs itself again in a mount namespace of its own (root, or an unprivileged user namespace), where it may mount
// them (root ignores permission bits, so only a read-only file system refuses it). The save says what happened in
// the user's words, whichever writer failed.
TEST(ReplaySave, a_save_to_a_full_disk_fails_clearly_and_loses_no_earlier_clip) {
  if (std::getenv("ZEMBRA_FULL_DISK_INNER")) {
    struct Case {
      const char* name;
      unsigned long flags;
      bool earlier_clip;
      const char* error;
    };
    const Case cases[] = {
        {"full", 0, true, "The clips folder is full"},
        {"read-only", MS_RDONLY, false, "Zembra! can't write to the clips folder"},
    };
    for (const Case& c : cases) {
      for (ClipWriter writer : kWriters) {
        SCOPED_TRACE(fmt::format("{}, {}", c.name, writer_name(writer)));
        WriterFor written_by(writer);
        SaveFixture f;
        fs::path small = f.dir / "small";
        fs::create_directories(small);
        if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "cannot mount a file system";
        if (c.earlier_clip) ASSERT_TRUE(files::write_file_atomic(small / "earlier.mp4", std::string(950'000, 'e')));
        if (c.flags) {
          ASSERT_EQ(::mount(nullptr, small.c_str(), nullptr, MS_REMOUNT | c.flags, "size=1m"), 0) << errno;
        }
        f.change([&](Settings& s) { s.output_dir = small; });
        f.record_in_ram(filled_ram_buffer(recording().stream));
        auto saved = save_replay_clip(f.app, std::nullopt, false);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error(), c.error);
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(small)) left.push_back(e.path().filename());
        if (c.earlier_clip) {
          EXPECT_EQ(read_text(small / "earlier.mp4"), std::string(950'000, 'e'));
          EXPECT_EQ(left, std::vector<std::string>{"earlier.mp4"});
        } else {
          EXPECT_TRUE(left.empty());
        }
        ::umount(small.c_str());
      }
    }
    return;
  }
  recording();
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = fmt::format("--gtest_filter={}.{}", info->test_suite_name(), info->name());
  std::vector<std::string> unshare = ::geteuid() == 0 ? std::vector<std::string>{"-m"}
                                                      : std::vector<std::string>{"-r", "-m"};
  unshare.insert(unshare.end(), {"--propagation", "private", "/proc/self/exe"});
  unshare.back() = fs::read_symlink("/proc/self/exe").string();
  unshare.push_back(filter);
  auto run = proc::run(proc::SpawnRequest{.program = "unshare", .args = unshare,
                                          .extra_env = {"ZEMBRA_FULL_DISK_INNER=1"}},
                       std::chrono::seconds(120));
  ASSERT_TRUE(run) << run.error();
  if (run->out.find("[  SKIPPED ]") != std::string::npos || !run->status.success()) {
    if (run->out.find("[  FAILED  ]") != std::string::npos) FAIL() << run->out;
    GTEST_SKIP() << "no mount namespace here: " << run->err;
  }
  EXPECT_NE(run->out.find("[  PASSED  ] 1 test"), std::string::npos) << run->out;
}

}  // namespace
}  // namespace zembra::testing
