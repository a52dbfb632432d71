#include "online/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <optional>

#include "common/files.h"
#include "common/spawn.h"
#include "online/service.h"

namespace zembra {

namespace fs = std::filesystem;

namespace {

// A download's temporary file: hidden, beside its final name, in the form the start-up sweep knows
// (".download-<pid>-<n>.part"), so one that a crash or a power cut left behind is removed at the next start and
// never shows in the library meanwhile. A name of its own for every download. It is removed when it goes out of
// scope unless it was given its final name.
class PartFile {
 public:
  static Result<PartFile> create(const fs::path& folder) {
    static std::atomic<unsigned> counter{0};
    for (;;) {
      fs::path name = folder / fmt::format(".download-{}-{}.part", ::getpid(), counter++);
      // A clip is readable like every other file of the library.
      proc::UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
      if (fd) return PartFile(std::move(fd), std::move(name));
      if (errno != EEXIST) return fail(files::os_error(errno));
    }
  }
  PartFile(PartFile&& other) noexcept : fd_(std::move(other.fd_)), path_(std::exchange(other.path_, {})) {}
  PartFile& operator=(PartFile&&) = delete;
  ~PartFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  int fd() const { return fd_.get(); }
  const fs::path& path() const { return path_; }

  // Everything written is on the disk, and the file is closed.
  Result<void> finish() {
    if (::fsync(fd_.get()) != 0) return fail(files::os_error(errno));
    if (::close(fd_.release()) != 0) return fail(files::os_error(errno));
    return {};
  }
  // The file has a name of its own now: it stays.
  void keep() { path_.clear(); }

 private:
  PartFile(proc::UniqueFd fd, fs::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  proc::UniqueFd fd_;
  fs::path path_;
};

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(files::os_error(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

bool is_redirect(long status) { return status >= 300 && status <= 399; }
bool is_refusal(long status) { return status >= 400 && status <= 599; }

std::string status_error(long status, const std::string& url) {
  std::string_view reason = http::reason_phrase(status);
  return fmt::format("HTTP status {}{}{} for url ({})", status, reason.empty() ? "" : " ", reason, url);
}

// Fetches `start` and writes the body of the final reply to `fd`, at the pace of a large file. Redirects are
// followed by hand (the client follows none), only to addresses on the share site and at most kMaxRedirects
// times; a redirect's own body is never written.
Result<void> fetch_into(const std::string& start, int fd, std::chrono::seconds stall_limit,
                        std::optional<std::uint64_t> max_bytes = std::nullopt) {
  std::string url = start;
  std::uint64_t received = 0;
  for (int redirects = 0;; ++redirects) {
    http::Head head;
    std::optional<std::string> write_error;
    http::Request request;
    request.url = url;
    request.stall_limit = stall_limit;
    request.min_rate = http::kLargeFileRate;
    request.on_head = [&head](const http::Head& h) {
      head = h;
      return !is_redirect(h.status) && !is_refusal(h.status);
    };
    request.on_body = [&](std::string_view chunk) {
      received += chunk.size();
      if (max_bytes && received > *max_bytes) {
        write_error = fmt::format("the file is larger than {} bytes", *max_bytes);
        return false;
      }
      auto written = write_all(fd, chunk);
      if (!written) write_error = written.error();
      return written.has_value();
    };
    auto response = http::send(request);
    if (write_error) return fail(*write_error);
    if (!response) return fail(response.error().description);
    if (is_refusal(head.status)) return fail(status_error(head.status, url));
    if (is_redirect(head.status)) {
      if (head.location.empty()) return fail(status_error(head.status, url));
      if (redirects == kMaxRedirects) return fail(fmt::format("too many redirects (more than {})", kMaxRedirects));
      auto next = http::resolve_url(url, head.location);
      auto on_site = next ? share_site_address(*next) : std::nullopt;
      if (!on_site) {
        return fail(fmt::format("the share site sent the download to an address outside it ({})", head.location));
      }
      url = std::move(*on_site);
      continue;
    }
    if (!response->body_complete) {
      return fail(response->too_slow ? std::string(http::kTooSlow) : "the download broke off before its end");
    }
    return {};
  }
}

Result<PartFile> fetch_to_part_file(const std::string& url, const fs::path& folder, std::chrono::seconds stall_limit,
                                    std::optional<std::uint64_t> max_bytes) {
  PartFile part = TRY(PartFile::create(folder));
  TRY_VOID(fetch_into(url, part.fd(), stall_limit, max_bytes));
  TRY_VOID(part.finish());
  return part;
}

}  // namespace

Result<void> download_to_file(const std::string& url, const fs::path& target, std::chrono::seconds stall_limit,
                              std::optional<std::uint64_t> max_bytes) {
  fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  PartFile part = TRY(fetch_to_part_file(url, folder, stall_limit, max_bytes));
  if (::rename(part.path().c_str(), target.c_str()) != 0) {
    // The complete download stays under its temporary name.
    int err = errno;
    part.keep();
    return fail(files::os_error(err));
  }
  part.keep();
  return {};
}

Result<fs::path> download_to_new_file(const std::string& url, const fs::path& folder,
                                      const std::function<std::string(int)>& name_for,
                                      std::chrono::seconds stall_limit, std::optional<std::uint64_t> max_bytes) {
  PartFile part = TRY(fetch_to_part_file(url, folder, stall_limit, max_bytes));
  auto placed = files::move_to_new_name(part.path(), folder, name_for);
  part.keep();
  return placed;
}

}  // namespace zembra
