#include "online/share_upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <functional>
#include <mutex>

#include "common/files.h"
#include "common/spawn.h"
#include "core/events.h"
#include "core/log.h"
#include "online/api.h"
#include "online/upload.h"
#include "platform/desktop.h"

namespace zembra {

namespace fs = std::filesystem;
using json::Json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;
constexpr std::uint64_t kSampleBytes = 1'048'576;
// A thumbnail is a small JPEG; anything far larger is not one and goes unsent.
constexpr std::size_t kMaxThumbnailBytes = 8 * 1024 * 1024;
constexpr std::string_view kClipChanged = "The clip changed while it was uploading. Try again.";

struct FnvHash {
  std::uint64_t value = kFnvOffset;
  void feed(std::string_view bytes) {
    for (unsigned char b : bytes) value = (value ^ b) * kFnvPrime;
  }
};

// Reads exactly `count` bytes at `offset`; an end of file before that is a failure.
Result<void> feed_range(int fd, std::uint64_t offset, std::uint64_t count, FnvHash& hash) {
  std::array<char, 65536> buffer;
  while (count > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(count, buffer.size()));
    ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(files::os_error(errno));
    if (got == 0) return fail("the file ended early");
    hash.feed({buffer.data(), static_cast<std::size_t>(got)});
    offset += static_cast<std::uint64_t>(got);
    count -= static_cast<std::uint64_t>(got);
  }
  return {};
}

Result<std::string> fingerprint_of(int fd, std::uint64_t size) {
  FnvHash hash;
  std::array<char, 8> size_bytes;
  for (std::size_t i = 0; i < size_bytes.size(); ++i) size_bytes[i] = static_cast<char>((size >> (8 * i)) & 0xff);
  hash.feed({size_bytes.data(), size_bytes.size()});
  TRY_VOID(feed_range(fd, 0, std::min(size, kSampleBytes), hash));
  if (size > kSampleBytes) {
    std::uint64_t tail = std::min(size - kSampleBytes, kSampleBytes);
    TRY_VOID(feed_range(fd, size - tail, tail, hash));
  }
  return fmt::format("{:016x}{:016x}", hash.value, size);
}

// The file to upload, held open from its size to its last byte, so a file renamed or replaced meanwhile does
// not change what is sent.
struct OpenFile {
  proc::UniqueFd fd;
  std::uint64_t size = 0;
};

// Where the open file really lies, whatever links led to it.
std::optional<fs::path> open_file_path(int fd) {
  std::error_code ec;
  fs::path real = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
  if (ec || !real.is_absolute()) return std::nullopt;
  return real;
}

// Opened once, and everything after is asked of the descriptor: a link (or a file that a link replaced after a
// look at the path) is refused rather than followed to a private file, and a folder on the way that leads out
// of `inside` shows in where the file really is.
Result<OpenFile> open_regular_file(const fs::path& path, const std::optional<fs::path>& inside = std::nullopt) {
  // Non-blocking, so a FIFO in the clip's place cannot hold the open; it is refused just below.
  proc::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
  if (!fd && errno == ELOOP) return fail("it is a link");
  if (!fd) return fail(files::os_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(files::os_error(errno));
  if (!S_ISREG(st.st_mode)) return fail("it is not a regular file");
  if (inside) {
    auto real = open_file_path(fd.get());
    if (!real || !files::path_within(*real, files::resolved(*inside))) {
      return fail(fmt::format("it is not inside {}", inside->string()));
    }
  }
  return OpenFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

// The throttle of one upload's "share-progress" events: at most one per 100 ms while the video is read, and
// always the one that reaches the total.
class ShareProgress {
 public:
  ShareProgress(App app, std::string path) : app_(app), path_(std::move(path)), last_(Clock::now() - std::chrono::seconds(1)) {}

  void emit(std::uint64_t sent, std::uint64_t total) {
    std::lock_guard guard(lock_);
    auto now = Clock::now();
    if (sent != total && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    Json payload = Json::object();
    payload["path"] = path_;
    payload["sent"] = sent;
    payload["total"] = total;
    app_.desktop.emit(events::kShareProgress, json::dump_compact(payload));
  }

 private:
  App app_;
  std::string path_;
  std::mutex lock_;
  Clock::time_point last_;
};

// The video as a streamed request body: exactly `total` bytes (the size announced up front as Content-Length),
// however the file changes meanwhile. A file that grew is sent up to the announced size; one that shrank ends
// the request, so a body never disagrees with its length.
class UploadBody {
 public:
  UploadBody(int fd, std::uint64_t total, ShareProgress& progress) : fd_(fd), total_(total), progress_(progress) {}

  Result<std::size_t> next_chunk(char* buffer, std::size_t room) {
    if (sent_ == total_) return std::size_t{0};
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>({room, kUploadChunkBytes, total_ - sent_}));
    ssize_t got;
    do {
      got = ::read(fd_, buffer, want);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return fail(files::os_error(errno));
    if (got == 0) {
      cut_short_ = true;
      return fail(std::string(kClipChanged));
    }
    sent_ += static_cast<std::uint64_t>(got);
    progress_.emit(sent_, total_);
    return static_cast<std::size_t>(got);
  }

  bool cut_short() const { return cut_short_; }

 private:
  int fd_;
  std::uint64_t total_;
  std::uint64_t sent_ = 0;
  ShareProgress& progress_;
  bool cut_short_ = false;
};

std::optional<std::string> read_thumbnail(const std::optional<fs::path>& thumbnail) {
  if (!thumbnail) return std::nullopt;
  auto bytes = files::read_file(*thumbnail, kMaxThumbnailBytes);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

Json share_request(const ShareClip& clip, std::uint64_t size, std::uint64_t thumb_size,
                   const Result<std::string>& fingerprint) {
  Json body = Json::object();
  body["duration"] = std::isfinite(clip.duration) ? Json(clip.duration) : Json(nullptr);
  body["fingerprint"] = fingerprint ? Json(*fingerprint) : Json(nullptr);
  body["game"] = json::optional_string(clip.game);
  body["moment"] = json::optional_string(clip.moment);
  body["size"] = size;
  body["thumb_size"] = thumb_size;
  body["title"] = clip.title;
  return body;
}

// Where the service wants the files of a new share.
struct UploadTargets {
  std::string id;
  std::string upload;
  std::optional<std::string> thumb_upload;
};

Result<UploadTargets> upload_targets(const Json& reply) {
  if (!reply.is_object()) return fail(std::string(kBadServerReply));
  auto id = reply.find("id");
  auto upload = reply.find("upload");
  if (id == reply.end() || !id->is_string() || upload == reply.end() || !upload->is_string()) {
    return fail(std::string(kBadServerReply));
  }
  UploadTargets targets{id->get<std::string>(), upload->get<std::string>(), std::nullopt};
  // The id goes into the path of the confirmation, which carries the login: it must stay one segment there.
  if (!share_id_allowed(targets.id)) return fail(std::string(kBadServerReply));
  auto thumb = reply.find("thumb_upload");
  if (thumb != reply.end() && thumb->is_string()) targets.thumb_upload = thumb->get<std::string>();
  return targets;
}

// Whether the share still runs for the login it began with: a logout, or a login as someone else, ends it.
using StillLoggedIn = std::function<bool()>;

Result<void> put_thumbnail(const std::string& url, std::string bytes, std::chrono::seconds stall_limit,
                           const StillLoggedIn& still_logged_in) {
  http::Request request = upload_request(url, "image/jpeg", stall_limit);
  request.body = std::move(bytes);
  request.cancelled = [&] { return !still_logged_in(); };
  auto response = TRY(send_upload(std::move(request)));
  if (response.status < 200 || response.status > 299) {
    return fail(fmt::format("Thumbnail upload failed ({} {})", response.status, http::reason_phrase(response.status)));
  }
  return {};
}

Result<void> put_video(const std::string& url, OpenFile& video, ShareProgress& progress,
                       std::chrono::seconds stall_limit, const StillLoggedIn& still_logged_in) {
  UploadBody body(video.fd.get(), video.size, progress);
  http::Request request = upload_request(url, "video/mp4", stall_limit);
  request.cancelled = [&] { return !still_logged_in(); };
  request.read_body = [&body](char* buffer, std::size_t room) { return body.next_chunk(buffer, room); };
  request.upload_size = video.size;
  request.upload_buffer_bytes = kUploadChunkBytes;
  auto response = send_upload(std::move(request));
  if (body.cut_short()) return fail(std::string(kClipChanged));
  if (!response) return std::unexpected(std::move(response).error());
  if (response->status < 200 || response->status > 299) return fail(upload_failed_text(*response));
  return {};
}

Result<Share> send_share(App app, const std::string& token, const ShareClip& clip, const ShareFiles& files,
                         std::chrono::seconds stall_limit) {
  ShareProgress progress(app, files.progress_path);
  auto opened = open_regular_file(files.video, files.inside);
  if (!opened) return fail("the clip no longer exists: " + opened.error());
  OpenFile video = std::move(*opened);
  std::optional<std::string> thumbnail = read_thumbnail(files.thumbnail);
  auto fingerprint = fingerprint_of(video.fd.get(), video.size);
  Json request = share_request(clip, video.size, thumbnail ? thumbnail->size() : 0, fingerprint);

  Json reply = TRY(api_request("POST", "/api/shares", token, request, ReplyUse::Act));
  if (reply.is_object()) {
    auto existing = reply.find("existing");
    if (existing != reply.end() && existing->is_object()) return read_share(*existing);
  }
  UploadTargets targets = TRY(upload_targets(reply));
  // Looked at a few times a second while the files go up, and once more before the share is confirmed.
  auto next_look = Clock::now();
  bool logged_in = true;
  StillLoggedIn still_logged_in = [&] {
    if (logged_in && Clock::now() >= next_look) {
      next_look = Clock::now() + std::chrono::milliseconds(200);
      logged_in = login_is(app, token);
    }
    return logged_in;
  };
  auto put_files = [&]() -> Result<void> {
    if (thumbnail && targets.thumb_upload) {
      TRY_VOID(put_thumbnail(*targets.thumb_upload, std::move(*thumbnail), stall_limit, still_logged_in));
    }
    return put_video(targets.upload, video, progress, stall_limit, still_logged_in);
  };
  auto sent = put_files();
  next_look = Clock::now();
  if (!still_logged_in()) return fail(std::string(kLogInFirst));
  TRY_VOID(sent);
  progress.emit(video.size, video.size);
  Json done = TRY(api_request("POST", "/api/shares/" + targets.id + "/done", token, nullptr, ReplyUse::Act, kAfterUpload));
  return read_share(done);
}

}  // namespace

Result<std::string> share_fingerprint(const fs::path& file) {
  OpenFile opened = TRY(open_regular_file(file));
  return fingerprint_of(opened.fd.get(), opened.size);
}

Result<Share> upload_share(App app, const std::string& token, const ShareClip& clip, const ShareFiles& files,
                           std::chrono::seconds stall_limit) {
  auto share = send_share(app, token, clip, files, stall_limit);
  if (!share) return fail(map_api_error(app, std::move(share).error(), token));
  log_fmt("[share] {} -> {}", files.progress_path, share->url);
  (void)app.desktop.set_clipboard_text(share->url);
  return share;
}

}  // namespace zembra
