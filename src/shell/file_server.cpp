/*
 * Serves files from the asset scope over HTTP on a loopback port, to GET and HEAD requests whose
 * path starts with the server's random token. One thread runs a poll loop over the listener, a
 * wake pipe and every connection. Each connection reads a request head, has its first line judged
 * early, then gets a reply head and a sendfile body, one request at a time. After the reply the
 * connection either keeps alive for the next request or half-closes and drains. Only the origin
 * list is shared with other threads, and it is guarded by a mutex.
 */
#include "shell/file_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "common/files.h"
#include "common/net.h"
#include "common/random.h"
#include "common/spawn.h"
#include "common/text.h"

namespace zembra {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using proc::UniqueFd;

namespace {

// One connection never holds the loop for longer than this many bytes at a time.
constexpr std::uint64_t kBytesPerTurn = 8u << 20;
// After its last reply a closing connection reads (and drops) what the client still sends, for a short while
// only, so that the reply is not lost to a reset of the connection.
constexpr std::size_t kDrainBytes = 1u << 20;
constexpr std::chrono::seconds kDrainTime{2};

// The extension is lowercased first, so "CLIP.MP4" gives video/mp4; any unlisted extension gives
// the generic octet-stream type.
std::string media_type(const fs::path& file) {
  std::string ext = file.extension().string();
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".mp4" || ext == ".m4v") return "video/mp4";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".png") return "image/png";
  if (ext == ".webp") return "image/webp";
  if (ext == ".wav") return "audio/wav";
  if (ext == ".mp3") return "audio/mpeg";
  return "application/octet-stream";
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// ---- Requests ----

struct RequestHead {
  std::string method;
  std::string target;
  bool http10 = false;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case

  // Linear search with the first match winning; the name must be given in lower case to match the
  // stored names.
  const std::string* header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return &v;
    }
    return nullptr;
  }
};

// "METHOD SP target SP HTTP/1.x"; the target is a path with no blank or control byte (a NUL included).
std::optional<RequestHead> parse_request_line(std::string_view line) {
  auto first = line.find(' ');
  auto last = line.rfind(' ');
  // first == last means there is only one space. With more, the target takes everything between
  // the outer two, and the byte check below rejects it: "GET /a b HTTP/1.1" gives "/a b".
  if (first == std::string_view::npos || first == last) return std::nullopt;
  RequestHead head;
  head.method = std::string(line.substr(0, first));
  head.target = std::string(line.substr(first + 1, last - first - 1));
  std::string_view version = line.substr(last + 1);
  // Only 1.0 and 1.1 are accepted; 1.0 later forces the connection to close after its reply.
  if (version == "HTTP/1.0") head.http10 = true;
  else if (version != "HTTP/1.1") return std::nullopt;
  if (head.method.empty() || !head.target.starts_with('/')) return std::nullopt;
  for (unsigned char c : head.target) {
    if (c <= ' ' || c == 0x7f) return std::nullopt;
  }
  return head;
}

// The header lines after the request line, each "name: value" and ended by CRLF.
bool parse_headers(std::string_view block, RequestHead& head) {
  // Every line must end in CRLF, including the last, which is why the caller keeps the final
  // header line's CRLF.
  while (!block.empty()) {
    auto end = block.find("\r\n");
    if (end == std::string_view::npos) return false;
    std::string_view line = block.substr(0, end);
    block.remove_prefix(end + 2);
    auto colon = line.find(':');
    // A colon at position 0 would mean an empty header name.
    if (colon == 0 || colon == std::string_view::npos) return false;
    std::string_view name = line.substr(0, colon);
    // Blank space between the name and the colon makes the whole head invalid.
    if (name.find_first_of(" \t") != std::string_view::npos) return false;
    head.headers.emplace_back(lower(name), std::string(trim_blanks(line.substr(colon + 1))));
  }
  return true;
}

// ---- Ranges ----

enum class RangeKind { Whole, Part, Unsatisfiable };
struct RangeChoice {
  RangeKind kind = RangeKind::Whole;
  std::uint64_t first = 0;
  std::uint64_t length = 0;
};

std::optional<std::uint64_t> parse_number(std::string_view s) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // from_chars accepts no sign or blanks here, so "", "+5", "5x" and any value above UINT64_MAX
  // all give nullopt.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// One range of "bytes=" is answered as asked, its end cut to the file. Several ranges, or a header that does
// not parse, get the whole file (which HTTP allows), so no request can make a reply larger than the file.
RangeChoice choose_range(std::string_view header, std::uint64_t size) {
  std::string_view spec = trim_blanks(header);
  if (!spec.starts_with("bytes=")) return {};
  spec = trim_blanks(spec.substr(6));
  auto dash = spec.find('-');
  if (spec.find(',') != std::string_view::npos || dash == std::string_view::npos) return {};
  std::string_view first_text = trim_blanks(spec.substr(0, dash));
  std::string_view last_text = trim_blanks(spec.substr(dash + 1));
  // Example: "bytes=-500" on a 1000-byte file gives first 500, length 500; "bytes=-5000" clips to
  // the whole file, still sent as a 206 part.
  if (first_text.empty()) {  // the last N bytes
    auto count = parse_number(last_text);
    if (!count) return {};
    // An empty file or a zero suffix has no bytes to give, so the answer is 416.
    if (*count == 0 || size == 0) return {RangeKind::Unsatisfiable};
    std::uint64_t length = std::min(*count, size);
    return {RangeKind::Part, size - length, length};
  }
  auto first = parse_number(first_text);
  // An open end such as "bytes=100-" becomes UINT64_MAX and is then cut to the file's last byte.
  auto last = last_text.empty() ? std::optional<std::uint64_t>(UINT64_MAX) : parse_number(last_text);
  if (!first || !last || *last < *first) return {};
  // Example: size 150, "bytes=100-199" gives end 149 and length 50; "bytes=150-" gives 416.
  if (*first >= size) return {RangeKind::Unsatisfiable};
  std::uint64_t end = std::min(*last, size - 1);
  return {RangeKind::Part, *first, end - *first + 1};
}

// Covers every status this server sends; any other status would only show "Error".
const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 416: return "Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    default: return "Error";
  }
}

// ---- Connections ----

struct Connection {
  UniqueFd socket;
  std::string in;            // the request head being read
  bool line_checked = false;  // its first line showed GET or HEAD and the token
  bool proven = false;        // some request on it showed the token
  std::string out;           // the reply head still to send
  UniqueFd file;             // the body still to send: `remaining` bytes from `offset`
  off_t offset = 0;
  std::uint64_t remaining = 0;
  bool close_after = false;
  bool draining = false;      // the last reply is out; what still arrives is dropped until the client closes
  std::size_t drained = 0;
  Clock::time_point deadline;
  Clock::time_point last_progress;

  // This decides the poll interest: POLLOUT while a head or body is pending, POLLIN otherwise.
  bool replying() const { return !out.empty() || remaining > 0; }
};

class HttpFileServer final : public FileServer {
 public:
  // Each server gets a fresh random token; base_url puts it in every path, and token_matches
  // refuses other paths.
  HttpFileServer(AssetScope& scope, std::string origin, FileServerLimits limits)
      : scope_(scope), limits_(limits), token_(random_hex(16)) {
    origins_.push_back(std::move(origin));
  }

  ~HttpFileServer() override {
    // stop_ is set before the wake byte is written, so the loop sees it as soon as poll returns;
    // join then waits for the loop to end.
    stop_ = true;
    if (wake_write_) (void)!::write(wake_write_.get(), "x", 1);
    if (thread_.joinable()) thread_.join();
  }

  Result<void> listen() {
    auto listening = net::listen_on_loopback(64);
    // Port 0 counts as failure, since base_url would be unusable.
    if (!listening || listening->port == 0) {
      std::string why = listening ? "its port could not be read back" : listening.error();
      return fail(fmt::format("the file server could not listen on 127.0.0.1: {}", why));
    }
    listener_ = std::move(listening->socket);
    port_ = listening->port;
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return fail(files::os_error(errno));
    wake_read_.reset(wake[0]);
    wake_write_.reset(wake[1]);
    // The thread starts last, after the listener and wake pipe exist, because loop polls both from
    // its first turn.
    thread_ = std::thread([this] { loop(); });
    return {};
  }

  std::string base_url() const override { return fmt::format("http://127.0.0.1:{}/{}", port_, token_); }
  int port() const override { return port_; }
  void allow_origin(std::string origin) override {
    std::lock_guard guard(origins_mutex_);
    origins_.push_back(std::move(origin));
  }

 private:
  void loop() {
    std::vector<pollfd> fds;
    while (!stop_) {
      Clock::time_point now = Clock::now();
      // While the acceptor rests, the listener stays in the set with no events, keeping slot 0 in
      // place.
      short accepting = acceptor_.accepting(now) ? POLLIN : 0;
      // Slot 0 is the listener, slot 1 the wake pipe, and slot i + 2 is connections_[i]. The
      // handling below depends on this order.
      fds.assign({{listener_.get(), accepting, 0}, {wake_read_.get(), POLLIN, 0}});
      for (const auto& c : connections_) {
        fds.push_back({c->socket.get(), static_cast<short>(c->replying() ? POLLOUT : POLLIN), 0});
      }
      if (::poll(fds.data(), fds.size(), wait_ms(now)) < 0 && errno != EINTR) return;
      now = Clock::now();
      for (std::size_t i = 0; i < connections_.size(); ++i) {
        Connection& c = *connections_[i];
        short events = fds[i + 2].revents;
        // Error flags close the connection. POLLHUP still goes to the handler, where a read of 0
        // ends it normally.
        bool keep = !(events & (POLLERR | POLLNVAL));
        if (keep && (events & (POLLIN | POLLOUT | POLLHUP))) {
          keep = c.draining ? drain_some(c) : c.replying() ? send_some(c, now) : read_some(c, now);
        }
        // A passed deadline closes the connection whatever it was doing.
        if (!keep || now >= c.deadline) c.socket.reset();
      }
      // Closed connections are erased only after the scan, so the indices stayed aligned with fds
      // throughout.
      std::erase_if(connections_, [](const auto& c) { return !c->socket; });
      // New connections are accepted after the erase and are first polled on the next turn.
      if (fds[0].revents & POLLIN) accept_all(now);
    }
  }

  int wait_ms(Clock::time_point now) const {
    // The wait is until the earliest of the acceptor's rest end and every connection's deadline.
    std::optional<Clock::time_point> next = acceptor_.rest_end(now);
    for (const auto& c : connections_) next = next ? std::min(*next, c->deadline) : c->deadline;
    return net::poll_timeout_ms(next);
  }

  void accept_all(Clock::time_point now) {
    while (UniqueFd socket = acceptor_.next(listener_.get(), now)) {
      // Eviction runs before adding, so the count never exceeds max_connections.
      if (connections_.size() >= limits_.max_connections) evict_one();
      auto c = std::make_unique<Connection>();
      c->socket = std::move(socket);
      // A fresh connection has request_time to send its first request.
      c->deadline = now + limits_.request_time;
      c->last_progress = now;
      connections_.push_back(std::move(c));
    }
  }

  // Makes room: first a connection that is closing anyway, then one that never showed the token, then one
  // waiting for its next request, then the one whose reply has been stuck the longest.
  void evict_one() {
    // Tuples compare in order, and the smallest is evicted. A draining connection has !draining
    // false, so it ranks below any other; ties fall to earlier flags, then to the oldest
    // last_progress.
    auto rank = [](const auto& c) { return std::tuple(!c->draining, c->proven, c->replying(), c->last_progress); };
    auto victim = std::min_element(connections_.begin(), connections_.end(),
                                   [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
    if (victim != connections_.end()) connections_.erase(victim);
  }

  bool read_some(Connection& c, Clock::time_point now) {
    char buf[4096];
    // Reads at most one byte past max_head_bytes, just enough to detect an oversized head.
    // Example: limit 8192 with 8000 held gives room 193.
    std::size_t room = limits_.max_head_bytes + 1 - std::min(c.in.size(), limits_.max_head_bytes);
    ssize_t n = ::recv(c.socket.get(), buf, std::min(room, sizeof buf), 0);
    // A would-block or interrupted read keeps the connection; any other error closes it, as does 0
    // (the peer closed).
    if (n < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
    if (n == 0) return false;
    c.in.append(buf, static_cast<std::size_t>(n));
    return advance(c, now);
  }

  // Acts on what has arrived: the first line is judged as soon as it is complete, the request once its head is.
  bool advance(Connection& c, Clock::time_point now) {
    if (!c.line_checked) {
      auto eol = c.in.find("\r\n");
      // Until the first line ends, keep reading while the buffer is within the limit, otherwise
      // answer 431.
      if (eol == std::string::npos) return c.in.size() <= limits_.max_head_bytes || refuse(c, 431, now);
      auto head = parse_request_line(std::string_view(c.in).substr(0, eol));
      if (!head) return refuse(c, 400, now);
      if (head->method != "GET" && head->method != "HEAD") return refuse(c, 405, now);
      // The token is checked on the first line alone, so a request without it is refused before
      // its headers arrive.
      if (!token_matches(head->target)) return refuse(c, 404, now);
      c.line_checked = true;
      // proven stays set across later requests and only affects eviction ranking.
      c.proven = true;
    }
    auto end = c.in.find("\r\n\r\n");
    // A head ending beyond the limit is refused with 431 even when its end has already arrived.
    if (end == std::string::npos || end + 4 > limits_.max_head_bytes) {
      return c.in.size() <= limits_.max_head_bytes || refuse(c, 431, now);
    }
    // head_text keeps the last header line's CRLF for parse_headers. Bytes after the blank line
    // stay in c.in as the next pipelined request.
    std::string head_text = c.in.substr(0, end + 2);
    c.in.erase(0, end + 4);
    // Reset so that the next request's first line is judged in turn.
    c.line_checked = false;
    respond(c, head_text, now);
    return true;
  }

  bool token_matches(std::string_view target) const {
    // Requires "/" + token + "/" at the start. sodium_memcmp compares in time that does not depend
    // on where the bytes differ.
    return target.size() > token_.size() + 1 && target[token_.size() + 1] == '/' &&
           sodium_memcmp(target.data() + 1, token_.data(), token_.size()) == 0;
  }

  // Answers a request that cannot be read on, and closes the connection once the answer is out, whatever the
  // client still sends.
  bool refuse(Connection& c, int status, Clock::time_point now) {
    c.in.clear();
    // The unread input is dropped and its memory freed; close_after then ends the connection after
    // this answer.
    c.in.shrink_to_fit();
    std::string extra = status == 405 ? "Allow: GET, HEAD\r\n" : "";
    c.out = fmt::format("HTTP/1.1 {} {}\r\n{}Content-Length: 0\r\nConnection: close\r\n\r\n", status,
                        reason_phrase(status), extra);
    c.close_after = true;
    progress(c, now);
    return true;
  }

  void respond(Connection& c, const std::string& head_text, Clock::time_point now) {
    auto eol = head_text.find("\r\n");
    auto head = parse_request_line(std::string_view(head_text).substr(0, eol));
    // The head is parsed again here because advance kept only its text.
    if (!head || !parse_headers(std::string_view(head_text).substr(eol + 2), *head)) return (void)refuse(c, 400, now);
    // Bodies are never read, so a request that announces one ends the connection.
    const std::string* length = head->header("content-length");
    if (head->header("transfer-encoding") || (length && *length != "0")) return (void)refuse(c, 400, now);
    const std::string* connection = head->header("connection");
    // Keep-alive is the default unless the request is HTTP/1.0 or asks for Connection: close.
    c.close_after = head->http10 || (connection && lower(*connection) == "close");

    // What follows the token keeps its leading '/'. The query is cut off before percent-decoding,
    // so an encoded '?' stays part of the name.
    std::string_view path = std::string_view(head->target).substr(token_.size() + 1);
    path = path.substr(0, path.find('?'));
    auto decoded = text::percent_decode(path);
    if (!decoded) return reply_empty(c, 400, now);
    // Outside gives 403. Any verdict other than Allowed opens no file and falls through to 404.
    auto decision = scope_.check(fs::path(*decoded));
    if (decision.verdict == AssetScope::Verdict::Outside) return reply_empty(c, 403, now);
    UniqueFd file;
    struct stat st{};
    if (decision.verdict == AssetScope::Verdict::Allowed) {
      // O_NOFOLLOW makes open fail when the last component is a symlink, which then answers 404.
      file.reset(::open(decision.file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    }
    // Directories and other non-regular files answer 404 too.
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return reply_empty(c, 404, now);

    auto size = static_cast<std::uint64_t>(st.st_size);
    const std::string* range_header = head->header("range");
    RangeChoice range = range_header ? choose_range(*range_header, size) : RangeChoice{};
    std::string headers = cors_headers(*head);
    if (range.kind == RangeKind::Unsatisfiable) {
      return reply_empty(c, 416, now, headers + fmt::format("Content-Range: bytes */{}\r\n", size));
    }
    int status = 200;
    if (range.kind == RangeKind::Part) {
      status = 206;
      headers += fmt::format("Content-Range: bytes {}-{}/{}\r\n", range.first, range.first + range.length - 1, size);
    } else {
      // A whole-file reply sends every byte from offset 0.
      range.length = size;
    }
    c.out = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nAccept-Ranges: bytes\r\n"
        "Cache-Control: no-cache\r\n{}Connection: {}\r\n\r\n",
        status, reason_phrase(status), media_type(decision.file), range.length, headers,
        c.close_after ? "close" : "keep-alive");
    // HEAD gets the same head with no body, and a zero-length body leaves nothing to stream.
    if (head->method == "GET" && range.length > 0) {
      c.file = std::move(file);
      c.offset = static_cast<off_t>(range.first);
      c.remaining = range.length;
    }
    progress(c, now);
  }

  void reply_empty(Connection& c, int status, Clock::time_point now, const std::string& headers = {}) {
    c.out = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: 0\r\n{}Connection: {}\r\n\r\n", status,
                        reason_phrase(status), headers, c.close_after ? "close" : "keep-alive");
    progress(c, now);
  }

  // The app's own pages may read the files from script.
  std::string cors_headers(const RequestHead& head) {
    const std::string* origin = head.header("origin");
    if (!origin) return {};
    std::lock_guard guard(origins_mutex_);
    // Only an exact string match with a listed origin earns the CORS headers; any other Origin
    // gets none.
    if (std::find(origins_.begin(), origins_.end(), *origin) == origins_.end()) return {};
    return fmt::format("Access-Control-Allow-Origin: {}\r\nVary: Origin\r\n", *origin);
  }

  void progress(Connection& c, Clock::time_point now) {
    c.last_progress = now;
    // Every step forward pushes the deadline stall_time ahead, so only a stalled connection times
    // out.
    c.deadline = now + limits_.stall_time;
  }

  bool send_some(Connection& c, Clock::time_point now) {
    while (!c.out.empty()) {
      // MSG_NOSIGNAL makes a closed peer give an error here instead of raising SIGPIPE.
      ssize_t n = ::send(c.socket.get(), c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (n < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
      c.out.erase(0, static_cast<std::size_t>(n));
      progress(c, now);
    }
    std::uint64_t budget = kBytesPerTurn;
    while (c.remaining > 0 && budget > 0) {
      // Each sendfile call takes at most 1 MiB, the remaining bytes and the turn's budget. With
      // the 8 MiB budget that is at most eight calls before other connections get a turn.
      std::size_t chunk = static_cast<std::size_t>(std::min({c.remaining, budget, std::uint64_t{1} << 20}));
      ssize_t n = ::sendfile(c.socket.get(), c.file.get(), &c.offset, chunk);
      if (n < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
      if (n == 0) return false;  // the file shrank: the promised length can no longer be sent
      c.remaining -= static_cast<std::uint64_t>(n);
      budget -= static_cast<std::uint64_t>(n);
      progress(c, now);
    }
    // Bytes still pending keep POLLOUT for the next turn.
    if (c.replying()) return true;
    c.file.reset();
    if (c.close_after) {
      ::shutdown(c.socket.get(), SHUT_WR);
      c.draining = true;
      c.deadline = now + kDrainTime;
      return true;
    }
    // A kept-alive connection has request_time to send its next request.
    c.deadline = now + limits_.request_time;
    return c.in.empty() || advance(c, now);  // a request sent before this reply ended may be waiting
  }

  bool drain_some(Connection& c) {
    char buf[16384];
    ssize_t n = ::recv(c.socket.get(), buf, sizeof buf, 0);
    if (n < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
    c.drained += static_cast<std::size_t>(n);
    // Draining ends when the client closes (n == 0) or once kDrainBytes have been dropped.
    return n > 0 && c.drained < kDrainBytes;
  }

  // A reference, so the scope must outlive the server and its loop thread.
  AssetScope& scope_;
  FileServerLimits limits_;
  std::string token_;
  UniqueFd listener_;
  UniqueFd wake_read_;
  UniqueFd wake_write_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::unique_ptr<Connection>> connections_;  // the loop's thread only
  net::Acceptor acceptor_;
  std::mutex origins_mutex_;
  // Read on the loop thread by cors_headers and appended by allow_origin from other threads, hence
  // origins_mutex_.
  std::vector<std::string> origins_;
};

}  // namespace

Result<std::unique_ptr<FileServer>> FileServer::start(AssetScope& scope, std::string allowed_origin,
                                                      FileServerLimits limits) {
  auto server = std::make_unique<HttpFileServer>(scope, std::move(allowed_origin), limits);
  // On a listen failure the server is destroyed before its thread exists, and the error is
  // returned.
  TRY_VOID(server->listen());
  return std::unique_ptr<FileServer>(std::move(server));
}

std::string file_url(const std::string& base_url, const fs::path& file) {
  std::string out = base_url;
  // The path is made absolute, then each component except the root is percent-encoded on its own,
  // so the '/' separators are kept.
  for (const auto& part : fs::absolute(file)) {
    if (part == "/") continue;
    out += "/" + text::percent_encode(part.string());
  }
  return out;
}

}  // namespace zembra
