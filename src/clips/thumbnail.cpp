#include "clips/thumbnail.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "capture/ffmpeg.h"
#include "clips/av_handles.h"
#include "clips/library.h"
#include "common/files.h"
#include "core/log.h"

namespace zembra {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Far more than a one-frame grab ever needs, even on a busy machine; a run that takes longer is stuck and is
// ended (a save waits for its thumbnail before it answers).
constexpr auto kThumbnailLimit = 10s;

constexpr int kThumbnailWidth = 640;
// A picture this close to the asked time will do: the keyframe a second into a clip often lies a frame off it,
// and taking it spares decoding the second before.
constexpr double kNearSeconds = 0.05;

fs::path temporary_thumbnail(const fs::path& folder) {
  static std::atomic<unsigned> counter{0};
  return folder / fmt::format(".thumb-{}-{}.part", ::getpid(), counter++);
}

using Failure = std::optional<std::string>;

Failure library_failure(std::string_view step, int code) { return fmt::format("{}: {}", step, av::error_text(code)); }

struct VideoDecoder {
  av::Input input;
  av::Codec codec;
  int stream = -1;
};

std::variant<VideoDecoder, std::string> open_video(const fs::path& source) {
  AVFormatContext* raw = nullptr;
  if (int rc = avformat_open_input(&raw, source.c_str(), nullptr, nullptr); rc < 0) {
    return *library_failure("opening the clip", rc);
  }
  VideoDecoder d{.input = av::Input(raw), .codec = nullptr, .stream = -1};
  const AVCodec* decoder = nullptr;
  d.stream = av_find_best_stream(raw, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
  if (d.stream < 0) return *library_failure("finding its picture", d.stream);
  d.codec.reset(avcodec_alloc_context3(decoder));
  if (!d.codec) return std::string("out of memory");
  avcodec_parameters_to_context(d.codec.get(), raw->streams[d.stream]->codecpar);
  d.codec->thread_count = 1;  // one picture: threads would only add pictures in flight
  if (int rc = avcodec_open2(d.codec.get(), decoder, nullptr); rc < 0) return *library_failure("opening its decoder", rc);
  return d;
}

// The first picture at `seconds` - kNearSeconds or later, decoded from the keyframe before `seconds` +
// kNearSeconds (the times are the clip's own, from its start).
std::variant<av::Frame, std::string> picture_at(VideoDecoder& d, double seconds) {
  AVFormatContext& in = *d.input;
  const std::int64_t start = in.start_time == AV_NOPTS_VALUE ? 0 : in.start_time;
  const auto at = [&](double s) { return start + static_cast<std::int64_t>(s * AV_TIME_BASE); };
  avformat_seek_file(&in, -1, INT64_MIN, at(seconds + kNearSeconds), at(seconds + kNearSeconds), 0);
  const AVRational tb = in.streams[d.stream]->time_base;
  av::Packet pkt(av_packet_alloc());
  av::Frame frame(av_frame_alloc());
  if (!pkt || !frame) return std::string("out of memory");
  for (bool ended = false;;) {
    int rc = avcodec_receive_frame(d.codec.get(), frame.get());
    if (rc == 0) {
      std::int64_t pts = frame->best_effort_timestamp;
      if (pts == AV_NOPTS_VALUE || av_rescale_q(pts, tb, AV_TIME_BASE_Q) >= at(seconds - kNearSeconds)) return frame;
      continue;
    }
    if (rc != AVERROR(EAGAIN) || ended) return std::string("no picture at that time");
    rc = av_read_frame(&in, pkt.get());
    if (rc < 0) {
      ended = true;
      avcodec_send_packet(d.codec.get(), nullptr);
      continue;
    }
    if (pkt->stream_index == d.stream) avcodec_send_packet(d.codec.get(), pkt.get());
    av_packet_unref(pkt.get());
  }
}

// The picture 640 wide, its height in proportion rounded to an even number, in the JPEG encoder's full range.
std::variant<av::Frame, std::string> scaled(const AVFrame& picture) {
  const int height = static_cast<int>(av_rescale(kThumbnailWidth, picture.height, picture.width * 2LL) * 2);
  av::Frame out(av_frame_alloc());
  if (!out || height <= 0) return std::string("cannot scale the picture");
  out->format = AV_PIX_FMT_YUVJ420P;
  out->width = kThumbnailWidth;
  out->height = height;
  if (av_frame_get_buffer(out.get(), 0) < 0) return std::string("out of memory");
  av::Scale scale(sws_getContext(picture.width, picture.height, static_cast<AVPixelFormat>(picture.format),
                                 out->width, out->height, AV_PIX_FMT_YUVJ420P, SWS_BICUBIC, nullptr, nullptr,
                                 nullptr));
  if (!scale) return std::string("cannot scale the picture");
  sws_scale(scale.get(), picture.data, picture.linesize, 0, picture.height, out->data, out->linesize);
  return out;
}

// A JPEG at the quality the FFmpeg program's "-q:v 3" gives, written to `part`.
Failure write_jpeg(const AVFrame& picture, const fs::path& part) {
  const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  if (!encoder) return "no JPEG encoder";
  av::Codec codec(avcodec_alloc_context3(encoder));
  if (!codec) return "out of memory";
  codec->width = picture.width;
  codec->height = picture.height;
  codec->pix_fmt = AV_PIX_FMT_YUVJ420P;
  codec->color_range = AVCOL_RANGE_JPEG;
  codec->time_base = AVRational{1, 25};
  codec->flags |= AV_CODEC_FLAG_QSCALE;
  codec->global_quality = FF_QP2LAMBDA * 3;
  if (int rc = avcodec_open2(codec.get(), encoder, nullptr); rc < 0) return library_failure("opening the encoder", rc);
  av::Frame frame(av_frame_clone(&picture));
  if (!frame) return "out of memory";
  frame->quality = codec->global_quality;
  frame->pts = 0;
  av::Packet pkt(av_packet_alloc());
  if (!pkt) return "out of memory";
  if (int rc = avcodec_send_frame(codec.get(), frame.get()); rc < 0) return library_failure("encoding", rc);
  if (int rc = avcodec_receive_packet(codec.get(), pkt.get()); rc < 0) return library_failure("encoding", rc);
  AVIOContext* raw = nullptr;
  if (int rc = avio_open(&raw, part.c_str(), AVIO_FLAG_WRITE); rc < 0) return library_failure("creating it", rc);
  avio_write(raw, pkt->data, pkt->size);
  int error = raw->error;
  if (int rc = avio_closep(&raw); rc < 0 && error == 0) error = rc;
  if (error < 0) return library_failure("writing it", error);
  return std::nullopt;
}

// The thumbnail made in the process with FFmpeg's libraries, without the program's start.
Failure render_in_process(const fs::path& source, double seconds, const fs::path& part) {
  av::quiet_library_logs();
  auto opened = open_video(source);
  if (auto* failed = std::get_if<std::string>(&opened)) return *failed;
  auto picture = picture_at(std::get<VideoDecoder>(opened), seconds);
  if (auto* failed = std::get_if<std::string>(&picture)) return *failed;
  auto small = scaled(*std::get<av::Frame>(picture));
  if (auto* failed = std::get_if<std::string>(&small)) return *failed;
  return write_jpeg(*std::get<av::Frame>(small), part);
}

Result<fs::path> render_with_program(const fs::path& source, double seconds, const fs::path& part) {
  proc::SpawnRequest request = ffmpeg_command();
  request.args.insert(request.args.end(), {"-ss", fmt::format("{:.3f}", seconds), "-i", source.string()});
  auto output = thumbnail_output_args(part);
  request.args.insert(request.args.end(), output.begin(), output.end());
  auto run = proc::run(request, kThumbnailLimit);
  std::error_code ec;
  if (run && run->status.success() && fs::file_size(part, ec) > 0 && !ec) return part;
  fs::remove(part, ec);
  if (!run && run.error() != "timed out") return fail(run.error());
  return fail("could not create thumbnail");
}

}  // namespace

fs::path thumbnail_path(const fs::path& clip) {
  fs::path folder = clip.has_parent_path() ? clip.parent_path() : fs::path(".");
  return folder / ".thumbs" / (clip_name(clip).value_or("") + ".jpg");
}

Result<fs::path> new_thumbnail_part(const fs::path& folder) {
  TRY_VOID(files::create_dirs(folder));
  return temporary_thumbnail(folder);
}

std::vector<std::string> thumbnail_output_args(const fs::path& part, std::string_view first_filters) {
  // "-update 1" writes one picture to exactly this name: without it a "%" in the name is read as a pattern.
  return {"-frames:v", "1", "-vf", fmt::format("{}scale=640:-2", first_filters), "-q:v", "3", "-f", "image2", "-c:v",
          "mjpeg", "-update", "1", part.string()};
}

Result<fs::path> render_thumbnail(const fs::path& source, double seconds, const fs::path& folder) {
  fs::path part = TRY(new_thumbnail_part(folder));
  auto failed = render_in_process(source, seconds, part);
  if (!failed) return part;
  std::error_code ec;
  fs::remove(part, ec);
  log_fmt("[clip] thumbnail in the app failed ({}); the ffmpeg program makes it", *failed);
  return render_with_program(source, seconds, part);
}

Result<fs::path> make_thumbnail(const fs::path& clip) {
  fs::path thumb = thumbnail_path(clip);
  struct stat st {};
  if (::stat(thumb.c_str(), &st) == 0) return thumb;
  fs::path part = TRY(render_thumbnail(clip, 1.0, thumb.parent_path()));
  if (::rename(part.c_str(), thumb.c_str()) == 0) return thumb;
  std::error_code ec;
  fs::remove(part, ec);
  return fail("could not create thumbnail");
}

}  // namespace zembra
