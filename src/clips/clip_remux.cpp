#include "clips/clip_remux.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

extern "C" {
#include <libavutil/mathematics.h>
}

#include <fmt/format.h>

#include "capture/ram_buffer.h"
#include "clips/av_handles.h"

namespace zembra {

namespace {

constexpr int kIoBufferBytes = 256 * 1024;

// The pieces read as one stream, copied into the demuxer's buffer.
struct PieceReader {
  std::span<const std::span<const std::uint8_t>> pieces;
  std::size_t piece = 0;
  std::size_t offset = 0;
};

int read_pieces(void* opaque, std::uint8_t* buf, int size) {
  auto& r = *static_cast<PieceReader*>(opaque);
  int got = 0;
  while (got < size && r.piece < r.pieces.size()) {
    auto piece = r.pieces[r.piece];
    std::size_t n = std::min(piece.size() - r.offset, static_cast<std::size_t>(size - got));
    if (n > 0) std::memcpy(buf + got, piece.data() + r.offset, n);
    got += static_cast<int>(n);
    r.offset += n;
    if (r.offset == piece.size()) {
      ++r.piece;
      r.offset = 0;
    }
  }
  return got > 0 ? got : AVERROR_EOF;
}

RemuxFailure failure(std::string_view step, int code) {
  return RemuxFailure{.detail = fmt::format("{}: {}", step, av::error_text(code)),
                      .disk_full = code == AVERROR(ENOSPC),
                      .not_writable = code == AVERROR(EROFS) || code == AVERROR(EACCES) || code == AVERROR(EPERM)};
}

// The recording read from its start: its reader, the reader's buffer and the demuxer.
struct Opened {
  std::unique_ptr<PieceReader> reader;
  av::InputIo io;
  av::Input input;
};

// The input, its streams as its program table lists them, not described yet.
std::variant<Opened, RemuxFailure> open_input(std::span<const std::span<const std::uint8_t>> pieces) {
  auto reader = std::make_unique<PieceReader>(PieceReader{.pieces = pieces});
  auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBufferBytes));
  if (!buffer) return RemuxFailure{.detail = "out of memory"};
  av::InputIo io(avio_alloc_context(buffer, kIoBufferBytes, 0, reader.get(), read_pieces, nullptr, nullptr));
  if (!io) {
    av_free(buffer);
    return RemuxFailure{.detail = "out of memory"};
  }
  AVFormatContext* ctx = avformat_alloc_context();
  if (!ctx) return RemuxFailure{.detail = "out of memory"};
  ctx->pb = io.get();
  ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
  // On failure the library frees the context it was given.
  if (int rc = avformat_open_input(&ctx, nullptr, av_find_input_format("mpegts"), nullptr); rc < 0) {
    return failure("reading the recording", rc);
  }
  return Opened{std::move(reader), std::move(io), av::Input(ctx)};
}

// A stream as the MP4 takes it.
struct StreamDescription {
  av::Params params;
  AVRational avg_frame_rate{0, 1};
  AVRational r_frame_rate{0, 1};
};
using Description = std::vector<StreamDescription>;

std::optional<StreamDescription> describe(const AVCodecParameters& from, AVRational avg_frame_rate,
                                          AVRational r_frame_rate) {
  av::Params params(avcodec_parameters_alloc());
  if (!params || avcodec_parameters_copy(params.get(), &from) < 0) return std::nullopt;
  return StreamDescription{std::move(params), avg_frame_rate, r_frame_rate};
}

std::optional<StreamDescription> copy_description(const AVStream& stream) {
  return describe(*stream.codecpar, stream.avg_frame_rate, stream.r_frame_rate);
}

// The video being described: its decoder, and the filter that takes its parameter sets out of the first keyframe
// (the MP4 keeps them in its header), as the library's stream probe does.
struct VideoProbe {
  unsigned stream = 0;
  av::Codec decoder;
  av::Filter parameter_sets;
  std::vector<std::uint8_t> extradata;
  bool decoded = false;
};

std::optional<VideoProbe> start_video_probe(const AVStream& stream) {
  VideoProbe probe;
  probe.stream = static_cast<unsigned>(stream.index);
  const AVCodec* codec = avcodec_find_decoder(stream.codecpar->codec_id);
  if (!codec) return std::nullopt;
  probe.decoder.reset(avcodec_alloc_context3(codec));
  if (!probe.decoder || avcodec_parameters_to_context(probe.decoder.get(), stream.codecpar) < 0) return std::nullopt;
  probe.decoder->thread_count = 1;  // one picture: threads would only add pictures in flight
  if (avcodec_open2(probe.decoder.get(), codec, nullptr) < 0) return std::nullopt;
  const AVBitStreamFilter* filter = av_bsf_get_by_name("extract_extradata");
  AVBSFContext* raw = nullptr;
  if (!filter || av_bsf_alloc(filter, &raw) < 0) return std::nullopt;
  probe.parameter_sets.reset(raw);
  if (avcodec_parameters_copy(raw->par_in, stream.codecpar) < 0) return std::nullopt;
  raw->time_base_in = stream.time_base;
  if (av_bsf_init(raw) < 0) return std::nullopt;
  return probe;
}

// The parameter sets a packet carries, or none.
std::vector<std::uint8_t> parameter_sets_in(AVBSFContext& filter, const AVPacket& pkt) {
  std::vector<std::uint8_t> sets;
  av::Packet copy(av_packet_clone(&pkt));
  if (!copy || av_bsf_send_packet(&filter, copy.get()) < 0) return sets;
  while (av_bsf_receive_packet(&filter, copy.get()) >= 0) {
    std::size_t size = 0;
    const std::uint8_t* data = av_packet_get_side_data(copy.get(), AV_PKT_DATA_NEW_EXTRADATA, &size);
    if (data && size > 0 && sets.empty()) sets.assign(data, data + size);
    av_packet_unref(copy.get());
  }
  return sets;
}

void probe_video_packet(VideoProbe& probe, const AVPacket& pkt, AVFrame& frame) {
  if (probe.extradata.empty()) probe.extradata = parameter_sets_in(*probe.parameter_sets, pkt);
  if (probe.decoded || avcodec_send_packet(probe.decoder.get(), &pkt) < 0) return;
  if (avcodec_receive_frame(probe.decoder.get(), &frame) == 0) probe.decoded = true;
  av_frame_unref(&frame);
}

bool video_probed(const VideoProbe& probe) { return probe.decoded && !probe.extradata.empty(); }

// The video described from its first picture, as its decoder sees it: size, pixel format, colours, profile, frame
// rate, and the parameter sets. The library's own stream probe finds the same from seven pictures (a picture
// stream without B-frames never tells it sooner that frames come out in order), which cost most of a save's time.
// None when the opening packets do not describe it (the probe then has its turn).
std::optional<StreamDescription> describe_video_from_first_picture(AVFormatContext& in) {
  constexpr int kPacketLimit = 1000;
  int video = av_find_best_stream(&in, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (video < 0) return std::nullopt;
  auto probe = start_video_probe(*in.streams[video]);
  av::Packet pkt(av_packet_alloc());
  av::Frame frame(av_frame_alloc());
  if (!probe || !pkt || !frame) return std::nullopt;
  for (int n = 0; n < kPacketLimit && !video_probed(*probe); ++n) {
    if (av_read_frame(&in, pkt.get()) < 0) break;
    if (pkt->stream_index == video && (pkt->flags & AV_PKT_FLAG_CORRUPT) == 0) probe_video_packet(*probe, *pkt, *frame);
    av_packet_unref(pkt.get());
  }
  if (!video_probed(*probe)) return std::nullopt;
  av::Params params(avcodec_parameters_alloc());
  if (!params || avcodec_parameters_from_context(params.get(), probe->decoder.get()) < 0) return std::nullopt;
  auto* data = static_cast<std::uint8_t*>(av_mallocz(probe->extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!data) return std::nullopt;
  std::memcpy(data, probe->extradata.data(), probe->extradata.size());
  av_freep(&params->extradata);
  params->extradata = data;
  params->extradata_size = static_cast<int>(probe->extradata.size());
  const AVRational rate = probe->decoder->framerate;
  return StreamDescription{std::move(params), rate, rate};
}

// The library's stream probe over the first `probe_us`, decoding no picture: it sets up the reader's frame
// parsers (a packet of sound holds several frames) and describes the sound from its first frames, as the full
// probe does, and leaves the video to `described_video`. None when a sound track is not described by then.
std::optional<Description> describe_with_short_probe(AVFormatContext& in, StreamDescription described_video,
                                                     std::int64_t probe_us, std::int64_t probe_bytes) {
  const int video = av_find_best_stream(&in, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (video < 0) return std::nullopt;
  in.max_analyze_duration = probe_us;
  in.probesize = std::max(in.probesize, probe_bytes);
  std::vector<AVDictionary*> options(in.nb_streams, nullptr);
  av_dict_set(&options[static_cast<unsigned>(video)], "skip_frame", "all", 0);
  int rc = avformat_find_stream_info(&in, options.data());
  for (auto*& dict : options) av_dict_free(&dict);
  if (rc < 0) return std::nullopt;
  Description described;
  for (unsigned i = 0; i < in.nb_streams; ++i) {
    if (static_cast<int>(i) == video) {
      described.push_back(std::move(described_video));
      continue;
    }
    auto copied = copy_description(*in.streams[i]);
    if (!copied) return std::nullopt;
    described.push_back(std::move(*copied));
  }
  return described;
}

// The library's full stream probe.
std::variant<Description, RemuxFailure> describe_with_probe(AVFormatContext& in) {
  if (int rc = avformat_find_stream_info(&in, nullptr); rc < 0) return failure("reading its streams", rc);
  Description described;
  for (unsigned i = 0; i < in.nb_streams; ++i) {
    auto copied = copy_description(*in.streams[i]);
    if (!copied) return RemuxFailure{.detail = "out of memory"};
    described.push_back(std::move(*copied));
  }
  return described;
}

// A stream the MP4 cannot be written without knowing.
bool stream_described(const AVCodecParameters& p) {
  if (p.codec_type == AVMEDIA_TYPE_VIDEO) return p.width > 0 && p.height > 0;
  if (p.codec_type == AVMEDIA_TYPE_AUDIO) return p.sample_rate > 0 && p.ch_layout.nb_channels > 0;
  return true;
}

bool all_described(const Description& described) {
  return std::ranges::all_of(described, [](const StreamDescription& d) {
    return d.params->codec_type != AVMEDIA_TYPE_UNKNOWN && stream_described(*d.params);
  });
}

struct DescribedInput {
  Opened opened;
  Description described;
};

// The recording opened for the copy with its streams described: the video from its first picture (read through a
// reader of its own) and the sound by a short probe, or, when those do not say enough, everything by the full probe.
std::variant<DescribedInput, RemuxFailure> open_described(std::span<const std::span<const std::uint8_t>> pieces) {
  std::optional<StreamDescription> video;
  {
    auto first = open_input(pieces);
    if (auto* failed = std::get_if<RemuxFailure>(&first)) return *failed;
    video = describe_video_from_first_picture(*std::get<Opened>(first).input);
  }
  // The sound is described from its first frames, which lie within half a second of the picture's in the
  // stream; the sound of a recording's first seconds can reach the buffer seconds after its picture, so when that
  // does not describe it the probe reads on through the whole input (the picture still not decoded).
  std::int64_t input_bytes = 0;
  for (auto piece : pieces) input_bytes += static_cast<std::int64_t>(piece.size());
  constexpr std::int64_t kShortProbeUs = 500'000;
  for (std::int64_t probe_us : {kShortProbeUs, std::numeric_limits<std::int64_t>::max()}) {
    auto video_copy = video ? describe(*video->params, video->avg_frame_rate, video->r_frame_rate) : std::nullopt;
    if (!video_copy) break;
    auto opened = open_input(pieces);
    if (auto* failed = std::get_if<RemuxFailure>(&opened)) return *failed;
    auto described = describe_with_short_probe(*std::get<Opened>(opened).input, std::move(*video_copy), probe_us,
                                               probe_us == kShortProbeUs ? 0 : input_bytes);
    if (described && all_described(*described)) {
      return DescribedInput{std::move(std::get<Opened>(opened)), std::move(*described)};
    }
  }
  auto opened = open_input(pieces);
  if (auto* failed = std::get_if<RemuxFailure>(&opened)) return *failed;
  auto described = describe_with_probe(*std::get<Opened>(opened).input);
  if (auto* failed = std::get_if<RemuxFailure>(&described)) return *failed;
  return DescribedInput{std::move(std::get<Opened>(opened)), std::move(std::get<Description>(described))};
}

// Every stream of the input, copied with the names the FFmpeg program would give them.
std::optional<RemuxFailure> add_streams(AVFormatContext& in, const Description& described, AVFormatContext& out,
                                        bool separate_mic) {
  static constexpr const char* kTrackNames[] = {"Everything", "Game and apps", "Microphone"};
  int audio = 0;
  bool video = false;
  for (unsigned i = 0; i < in.nb_streams; ++i) {
    const AVStream& from = *in.streams[i];
    const StreamDescription& d = described[i];
    if (d.params->codec_type == AVMEDIA_TYPE_UNKNOWN || !stream_described(*d.params)) {
      return RemuxFailure{.detail = fmt::format("stream {} is not described", i)};
    }
    AVStream* to = avformat_new_stream(&out, nullptr);
    if (!to) return RemuxFailure{.detail = "out of memory"};
    if (int rc = avcodec_parameters_copy(to->codecpar, d.params.get()); rc < 0) return failure("copying a stream", rc);
    to->codecpar->codec_tag = 0;
    to->time_base = from.time_base;
    to->avg_frame_rate = d.avg_frame_rate;
    to->r_frame_rate = d.r_frame_rate;
    to->disposition = from.disposition;
    av_dict_copy(&to->metadata, from.metadata, 0);
    video = video || d.params->codec_type == AVMEDIA_TYPE_VIDEO;
    if (d.params->codec_type == AVMEDIA_TYPE_AUDIO) {
      if (separate_mic && audio < 3) av_dict_set(&to->metadata, "handler_name", kTrackNames[audio], 0);
      ++audio;
    }
  }
  if (!video) return RemuxFailure{.detail = "the recording holds no video"};
  return std::nullopt;
}

// The recording's sound reaches the buffer a few hundred milliseconds after the picture of the same moment (the
// mixer waits for the sound server's late fragments, the muxer gathers sound into larger packets), so the newest
// stretch of a buffer holds picture whose sound is not written yet. A clip ends where its sound ends, rather than
// with a silent moment while the game played; but where the sound stopped more than kTailHold before the picture
// (its pipe broke), the picture is all kept.
constexpr std::int64_t kTailHoldUs = 1'000'000;

struct HeldPicture {
  av::Packet packet;
  std::int64_t end_us = 0;  // when the next picture replaces it
};

// Pictures held until sound as new as they is written.
struct TailHold {
  bool sound = false;  // the clip has sound to wait for
  std::map<int, std::int64_t> track_ends_us;  // how far each sound track is written
  std::optional<std::int64_t> sound_end_us;   // how far every track that has sound is
  std::vector<HeldPicture> pictures;

  void sound_written(int track, std::int64_t end_us) {
    std::int64_t& end = track_ends_us.try_emplace(track, end_us).first->second;
    end = std::max(end, end_us);
    sound_end_us = end;
    for (const auto& [_, other] : track_ends_us) sound_end_us = std::min(*sound_end_us, other);
  }
};

std::optional<RemuxFailure> write_packet(AVFormatContext& out, AVPacket& pkt) {
  if (int rc = av_interleaved_write_frame(&out, &pkt); rc < 0) return failure("writing the clip", rc);
  return std::nullopt;
}

// Writes the held pictures that end by `until_us` (all of them without a bound), counting them.
std::optional<RemuxFailure> release_pictures(TailHold& hold, AVFormatContext& out, std::uint64_t& video_packets,
                                             std::optional<std::int64_t> until_us) {
  std::size_t n = 0;
  for (; n < hold.pictures.size(); ++n) {
    if (until_us && hold.pictures[n].end_us > *until_us) break;
    if (auto failed = write_packet(out, *hold.pictures[n].packet)) return failed;
    ++video_packets;
  }
  hold.pictures.erase(hold.pictures.begin(), hold.pictures.begin() + static_cast<std::ptrdiff_t>(n));
  return std::nullopt;
}

// Copies every packet from the opening keyframe's time on; returns how many video packets went in.
std::variant<std::uint64_t, RemuxFailure> copy_packets(AVFormatContext& in, AVFormatContext& out,
                                                       std::uint64_t start_pts) {
  // A millisecond earlier than the keyframe, so rounding never drops it.
  const std::int64_t start_us = std::max<std::int64_t>(static_cast<std::int64_t>(start_pts * 100 / 9) - 1000, 0);
  std::vector<bool> started(in.nb_streams, false);
  std::uint64_t video_packets = 0;
  TailHold hold;
  for (unsigned i = 0; i < in.nb_streams; ++i)
    hold.sound = hold.sound || in.streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
  for (;;) {
    av::Packet pkt(av_packet_alloc());
    if (!pkt) return RemuxFailure{.detail = "out of memory"};
    int rc = av_read_frame(&in, pkt.get());
    if (rc == AVERROR_EOF) break;
    if (rc < 0) return failure("reading the recording", rc);
    const auto index = static_cast<unsigned>(pkt->stream_index);
    const AVStream& from = *in.streams[index];
    const AVStream& to = *out.streams[index];
    const std::int64_t start = av_rescale_q(start_us, AV_TIME_BASE_Q, from.time_base);
    const std::int64_t pts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
    const bool is_video = from.codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
    // A packet cut short at the end of what was written so far, one from before the cut, or a picture that
    // cannot begin the clip without its keyframe, stays out.
    bool keep = (pkt->flags & AV_PKT_FLAG_CORRUPT) == 0 && pts != AV_NOPTS_VALUE && pts >= start;
    if (keep && is_video && !started[index] && (pkt->flags & AV_PKT_FLAG_KEY) == 0) keep = false;
    if (!keep) continue;
    started[index] = true;
    std::int64_t end_us = av_rescale_q(pts - start + pkt->duration, from.time_base, AV_TIME_BASE_Q);
    // A picture whose length the stream does not tell lasts one frame at the stream's rate.
    if (is_video && pkt->duration <= 0 && from.r_frame_rate.num > 0 && from.r_frame_rate.den > 0)
      end_us += av_rescale_q(1, av_inv_q(from.r_frame_rate), AV_TIME_BASE_Q);
    if (pkt->pts != AV_NOPTS_VALUE) pkt->pts -= start;
    if (pkt->dts != AV_NOPTS_VALUE) pkt->dts -= start;
    av_packet_rescale_ts(pkt.get(), from.time_base, to.time_base);
    pkt->pos = -1;
    if (is_video && hold.sound) {
      hold.pictures.push_back({std::move(pkt), end_us});
    } else {
      if (auto failed = write_packet(out, *pkt)) return *failed;
      video_packets += is_video;
      if (from.codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
        hold.sound_written(static_cast<int>(index), end_us);
    }
    if (hold.pictures.empty()) continue;
    // Sound this far behind the picture is not coming: the pictures go on without it.
    std::int64_t heard_to = hold.sound_end_us.value_or(hold.pictures.front().end_us);
    if (hold.pictures.back().end_us > heard_to + kTailHoldUs) {
      if (auto failed = release_pictures(hold, out, video_packets, std::nullopt)) return *failed;
    } else if (hold.sound_end_us) {
      if (auto failed = release_pictures(hold, out, video_packets, hold.sound_end_us)) return *failed;
    }
  }
  // The pictures past the end of the sound stay out, unless the clip would have none.
  bool cut = hold.sound_end_us && video_packets > 0;
  if (auto failed = release_pictures(hold, out, video_packets, cut ? hold.sound_end_us : std::nullopt)) return *failed;
  return video_packets;
}

}  // namespace

std::optional<RemuxFailure> remux_clip(const ClipRemux& remux) {
  av::quiet_library_logs();
  auto opened = open_described(remux.input);
  if (auto* failed = std::get_if<RemuxFailure>(&opened)) return *failed;
  AVFormatContext& in = *std::get<DescribedInput>(opened).opened.input;
  const Description& described = std::get<DescribedInput>(opened).described;

  AVFormatContext* out_ctx = nullptr;
  if (int rc = avformat_alloc_output_context2(&out_ctx, nullptr, "mp4", remux.output.c_str()); rc < 0) {
    return failure("preparing the clip", rc);
  }
  av::Output out(out_ctx);
  if (described.size() != in.nb_streams) return RemuxFailure{.detail = "the streams were not all described"};
  if (auto failed = add_streams(in, described, *out, remux.separate_mic)) return failed;
  av_dict_set(&out->metadata, "encoder", LIBAVFORMAT_IDENT, 0);
  if (int rc = avio_open(&out->pb, remux.output.c_str(), AVIO_FLAG_WRITE); rc < 0) return failure("creating the clip", rc);

  AVDictionary* options = nullptr;
  av_dict_set(&options, "movflags", "+faststart", 0);
  int rc = avformat_write_header(out.get(), &options);
  av::Dict unused(options);
  if (rc < 0) return failure("writing the clip's header", rc);

  auto copied = copy_packets(in, *out, remux.start_pts);
  if (auto* failed = std::get_if<RemuxFailure>(&copied)) return *failed;
  if (std::get<std::uint64_t>(copied) == 0) return RemuxFailure{.detail = "no picture from the keyframe on"};
  // The index goes in front here: the file is read back and written again.
  if (rc = av_write_trailer(out.get()); rc < 0) return failure("finishing the clip", rc);
  if (out->pb->error < 0) return failure("writing the clip", out->pb->error);
  if (rc = avio_closep(&out->pb); rc < 0) return failure("closing the clip", rc);
  return std::nullopt;
}

std::span<const std::uint8_t> complete_ts_prefix(std::span<const std::uint8_t> bytes) {
  std::size_t whole = bytes.size() / kTsPacketSize * kTsPacketSize;
  for (std::size_t at = whole; at >= kTsPacketSize; at -= kTsPacketSize) {
    const std::uint8_t* p = bytes.data() + at - kTsPacketSize;
    bool frame_start = p[0] == kTsSyncByte && ts_pid(p) == kVideoPid && (p[1] & 0x40) != 0;
    if (frame_start) return bytes.first(at - kTsPacketSize);
  }
  return bytes.first(0);
}

}  // namespace zembra
