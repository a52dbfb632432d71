#include "clips/clip_remux.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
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
  return RemuxFailure{.detail = fmt::format("{}: {}", step, av::error_text(code)), .disk_full = code == AVERROR(ENOSPC)};
}

struct Opened {
  av::InputIo io;
  av::Input input;
};

std::variant<Opened, RemuxFailure> open_input(PieceReader& reader) {
  auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBufferBytes));
  if (!buffer) return RemuxFailure{.detail = "out of memory"};
  av::InputIo io(avio_alloc_context(buffer, kIoBufferBytes, 0, &reader, read_pieces, nullptr, nullptr));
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
  av::Input input(ctx);
  if (int rc = avformat_find_stream_info(input.get(), nullptr); rc < 0) return failure("reading its streams", rc);
  return Opened{std::move(io), std::move(input)};
}

// A stream the MP4 cannot be written without knowing.
bool stream_described(const AVCodecParameters& p) {
  if (p.codec_type == AVMEDIA_TYPE_VIDEO) return p.width > 0 && p.height > 0;
  if (p.codec_type == AVMEDIA_TYPE_AUDIO) return p.sample_rate > 0 && p.ch_layout.nb_channels > 0;
  return true;
}

// Every stream of the input, copied with the names the FFmpeg program would give them.
std::optional<RemuxFailure> add_streams(AVFormatContext& in, AVFormatContext& out, bool separate_mic) {
  static constexpr const char* kTrackNames[] = {"Everything", "Game and apps", "Microphone"};
  int audio = 0;
  bool video = false;
  for (unsigned i = 0; i < in.nb_streams; ++i) {
    const AVStream& from = *in.streams[i];
    if (from.codecpar->codec_type == AVMEDIA_TYPE_UNKNOWN || !stream_described(*from.codecpar)) {
      return RemuxFailure{.detail = fmt::format("stream {} is not described", i)};
    }
    AVStream* to = avformat_new_stream(&out, nullptr);
    if (!to) return RemuxFailure{.detail = "out of memory"};
    if (int rc = avcodec_parameters_copy(to->codecpar, from.codecpar); rc < 0) return failure("copying a stream", rc);
    to->codecpar->codec_tag = 0;
    to->time_base = from.time_base;
    to->avg_frame_rate = from.avg_frame_rate;
    to->r_frame_rate = from.r_frame_rate;
    to->disposition = from.disposition;
    av_dict_copy(&to->metadata, from.metadata, 0);
    video = video || from.codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
    if (from.codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
      if (separate_mic && audio < 3) av_dict_set(&to->metadata, "handler_name", kTrackNames[audio], 0);
      ++audio;
    }
  }
  if (!video) return RemuxFailure{.detail = "the recording holds no video"};
  return std::nullopt;
}

// Copies every packet from the opening keyframe's time on; returns how many video packets went in.
std::variant<std::uint64_t, RemuxFailure> copy_packets(AVFormatContext& in, AVFormatContext& out,
                                                       std::uint64_t start_pts) {
  // A millisecond earlier than the keyframe, so rounding never drops it.
  const std::int64_t start_us = std::max<std::int64_t>(static_cast<std::int64_t>(start_pts * 100 / 9) - 1000, 0);
  std::vector<bool> started(in.nb_streams, false);
  std::uint64_t video_packets = 0;
  av::Packet pkt(av_packet_alloc());
  if (!pkt) return RemuxFailure{.detail = "out of memory"};
  for (;;) {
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
    if (!keep) {
      av_packet_unref(pkt.get());
      continue;
    }
    started[index] = true;
    if (pkt->pts != AV_NOPTS_VALUE) pkt->pts -= start;
    if (pkt->dts != AV_NOPTS_VALUE) pkt->dts -= start;
    av_packet_rescale_ts(pkt.get(), from.time_base, to.time_base);
    pkt->pos = -1;
    video_packets += is_video;
    if (rc = av_interleaved_write_frame(&out, pkt.get()); rc < 0) return failure("writing the clip", rc);
  }
  return video_packets;
}

}  // namespace

std::optional<RemuxFailure> remux_clip(const ClipRemux& remux) {
  av::quiet_library_logs();
  PieceReader reader{.pieces = remux.input};
  auto opened = open_input(reader);
  if (auto* failed = std::get_if<RemuxFailure>(&opened)) return *failed;
  AVFormatContext& in = *std::get<Opened>(opened).input;

  AVFormatContext* out_ctx = nullptr;
  if (int rc = avformat_alloc_output_context2(&out_ctx, nullptr, "mp4", remux.output.c_str()); rc < 0) {
    return failure("preparing the clip", rc);
  }
  av::Output out(out_ctx);
  if (auto failed = add_streams(in, *out, remux.separate_mic)) return failed;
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
