#include "online/http_client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "build_config.h"
#include "common/text.h"
#include "online/service.h"

namespace zembra::http {

namespace {

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;

void init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Url new_url() {
  init_once();
  Url url(curl_url());
  if (!url) fatal("http client");
  return url;
}

bool set_url_part(CURLU* url, CURLUPart part, const std::string& text) {
  return curl_url_set(url, part, text.c_str(), 0) == CURLUE_OK;
}

std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

// Whether `path` holds the escape "%" + `hex` (two hexadecimal digits, in either case).
bool holds_escape(std::string_view path, std::string_view hex) {
  for (auto at = path.find('%'); at != std::string_view::npos; at = path.find('%', at + 1)) {
    if (text::ascii_iequals(path.substr(at + 1, 2), hex)) return true;
  }
  return false;
}

// "%2e" (in either case) written as the "." it stands for.
std::string unescape_dots(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size();) {
    if (path[i] == '%' && text::ascii_iequals(path.substr(i + 1, 2), "2e")) {
      out += '.';
      i += 3;
    } else {
      out += path[i++];
    }
  }
  return out;
}

using Clock = std::chrono::steady_clock;

std::atomic<double> pace_scale{1.0};

// The limits of one request on slow transfers, as this run applies them.
struct PaceLimits {
  std::optional<Clock::duration> stall;
  std::optional<Clock::duration> rate_window;
  std::uint64_t rate_bytes = 0;
};

PaceLimits pace_limits(const Request& r) {
  const double scale = pace_scale.load();
  auto scaled = [scale](std::chrono::seconds limit) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit) * scale);
  };
  PaceLimits limits;
  if (r.stall_limit) limits.stall = scaled(*r.stall_limit);
  if (r.min_rate) {
    limits.rate_window = scaled(r.min_rate->window);
    limits.rate_bytes = static_cast<std::uint64_t>(static_cast<double>(r.min_rate->bytes) * scale);
  }
  return limits;
}

// How the bytes of one request move, against its stall limit, minimum rate and reply wait.
struct Pace {
  curl_off_t moved = 0;             // bytes sent and received so far (bodies only)
  Clock::time_point last_move;      // when `moved` last grew, or the current stretch began
  Clock::time_point window_start;   // of the minimum rate's current window
  curl_off_t window_moved = 0;      // `moved` when that window began
  std::optional<Clock::time_point> reply_wait_since;  // the body was sent whole and the reply is awaited
};

struct Transfer {
  const Request& request;
  CURL* easy = nullptr;
  Response response = {};
  bool head_done = false;     // the final (not 1xx) reply head has arrived
  bool head_refused = false;  // on_head asked to stop
  bool sink_refused = false;  // on_body asked to stop
  bool too_large = false;     // the kept body grew past max_reply_bytes
  bool too_slow = false;      // a stall, the minimum rate or the reply wait ended it
  std::string location = {};  // of the head being read
  std::optional<std::string> read_failure = {};
  curl_off_t body_size = 0;   // of the request
  PaceLimits limits = {};
  Pace pace = {};
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t.head_done = false;
    t.location.clear();
  } else if (line == "\r\n" || line == "\n") {
    // The blank line ends a head (an interim "100 Continue" head is followed by the real one, which starts
    // over), so the body is what comes next.
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return size * count;
    t.head_done = true;
    if (t.request.on_head && !t.request.on_head(Head{status, t.location})) {
      t.head_refused = true;
      return 0;
    }
  } else if (line.size() > 9 && text::ascii_iequals(line.substr(0, 9), "location:")) {
    t.location = text::trim(line.substr(9));
  }
  return size * count;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view chunk(data, size * count);
  if (t.request.on_body) {
    if (!t.request.on_body(chunk)) {
      t.sink_refused = true;
      return 0;
    }
  } else {
    if (t.request.max_reply_bytes && chunk.size() > *t.request.max_reply_bytes - t.response.body.size()) {
      t.too_large = true;
      return 0;
    }
    t.response.body.append(chunk);
  }
  return chunk.size();
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  auto got = t.request.read_body(buffer, size * count);
  if (!got) {
    t.read_failure = got.error();
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

// Starts a new stretch of the limits: at the start, and when the reply to a body sent whole begins.
void restart_pace(Pace& pace, Clock::time_point now) {
  pace.last_move = now;
  pace.window_start = now;
  pace.window_moved = pace.moved;
}

// Whether the request has become too slow by its limits. While the reply to a body sent whole is awaited only
// the reply wait counts (when the request has one); otherwise a stall, or too few bytes in a window of the
// minimum rate.
bool too_slow(Transfer& t, curl_off_t moved, curl_off_t sent, Clock::time_point now) {
  const Request& r = t.request;
  Pace& pace = t.pace;
  if (moved != pace.moved) {
    pace.moved = moved;
    pace.last_move = now;
  }
  if (r.reply_wait && sent >= t.body_size && !t.head_done) {
    if (!pace.reply_wait_since) pace.reply_wait_since = now;
    return now - *pace.reply_wait_since > *r.reply_wait;
  }
  if (pace.reply_wait_since) {
    pace.reply_wait_since.reset();
    restart_pace(pace, now);
  }
  const PaceLimits& limits = t.limits;
  if (limits.stall && now - pace.last_move > *limits.stall) return true;
  if (limits.rate_window && now - pace.window_start >= *limits.rate_window) {
    if (static_cast<std::uint64_t>(moved - pace.window_moved) < limits.rate_bytes) return true;
    pace.window_start = now;
    pace.window_moved = moved;
  }
  return false;
}

int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.request.cancelled && t.request.cancelled()) return 1;
  if (too_slow(t, received + sent, sent, Clock::now())) {
    t.too_slow = true;
    return 1;
  }
  return 0;
}

// libcurl opens its connections without close-on-exec; opened here they have it from the start, so no program
// the app starts meanwhile holds one.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

FailureKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return FailureKind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return FailureKind::Timeout;
    default:
      return FailureKind::Other;
  }
}

// Every byte a URL may hold as sent: no blanks and no control characters, which could end the request line
// early or add a header.
bool plain_url(std::string_view url) {
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

void scale_pace_for_tests(double factor) {
  if (build::kTestBridge && factor > 0 && factor <= 1) pace_scale.store(factor);
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 507: return "Insufficient Storage";
    default: return {};
  }
}

std::optional<std::string> resolve_url(const std::string& base, const std::string& reference) {
  Url url = new_url();
  if (!set_url_part(url.get(), CURLUPART_URL, base) || !set_url_part(url.get(), CURLUPART_URL, reference)) {
    return std::nullopt;
  }
  return url_part(url.get(), CURLUPART_URL);
}

std::optional<std::string> normalized_url(const std::string& address) {
  Url url = new_url();
  if (!set_url_part(url.get(), CURLUPART_URL, address)) return std::nullopt;
  auto path = url_part(url.get(), CURLUPART_PATH);
  if (!path) return std::nullopt;
  if (path->find('\\') != std::string::npos || holds_escape(*path, "2f") || holds_escape(*path, "5c")) {
    return std::nullopt;
  }
  if (!set_url_part(url.get(), CURLUPART_PATH, unescape_dots(*path))) return std::nullopt;
  auto dotted = url_part(url.get(), CURLUPART_URL);
  if (!dotted) return std::nullopt;
  // libcurl removes the dot segments when it reads a whole address, not when it is given a path.
  Url again = new_url();
  if (!set_url_part(again.get(), CURLUPART_URL, *dotted)) return std::nullopt;
  return url_part(again.get(), CURLUPART_URL);
}

bool secure_url(std::string_view url, bool loopback_http) {
  if (url.starts_with("https://")) return url.size() > 8;
  if (!loopback_http || !url.starts_with("http://")) return false;
  std::string_view authority = url.substr(7);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;  // user information could hide another host
  std::string_view host = authority.starts_with("[::1]") ? authority.substr(0, 5)
                                                         : authority.substr(0, authority.find(':'));
  std::string_view rest = authority.substr(host.size());
  if (!rest.empty() && !rest.starts_with(':')) return false;
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

bool on_origin(std::string_view url, std::string_view origin) {
  if (origin.empty() || !url.starts_with(origin)) return false;
  if (url.size() == origin.size()) return true;
  char next = url[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

std::expected<Response, Failure> send(const Request& request) {
  init_once();
  if (!plain_url(request.url)) {
    return std::unexpected(Failure{FailureKind::Other, curl_easy_strerror(CURLE_URL_MALFORMAT)});
  }
  if (request.bearer && !on_origin(request.url, service_base())) {
    return std::unexpected(Failure{FailureKind::Other, "the login is only ever sent to the Zembra! server"});
  }
  Easy easy(curl_easy_init());
  if (!easy) fatal("http client");
  CURL* h = easy.get();
  Transfer t{.request = request, .easy = h, .limits = pace_limits(request)};
  char error_text[CURL_ERROR_SIZE] = {};

  HeaderList headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (!grown) fatal("http client");
    (void)headers.release();
    headers.reset(grown);
  };
  // No "Expect: 100-continue" pause before a body: the service answers at once.
  add_header("Expect:");
  for (const auto& line : request.headers) add_header(line);
  if (request.bearer) add_header("Authorization: Bearer " + *request.bearer);

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent().c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(kConnectTimeout).count()));
  if (request.total_timeout) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout->count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // The limits on slow transfers are kept here rather than by libcurl's low-speed limit, which would also
  // count the wait for a reply that the request allows a time of its own. libcurl asks at least once a second.
  t.body_size = static_cast<curl_off_t>(request.read_body ? request.upload_size.value_or(0)
                                        : request.body      ? request.body->size()
                                                            : 0);
  restart_pace(t.pace, Clock::now());
  if (request.cancelled || request.stall_limit || request.min_rate || request.reply_wait) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  }

  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method != "POST") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.read_body) {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.upload_size.value_or(0)));
    if (request.upload_buffer_bytes > 0) {
      curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(request.upload_buffer_bytes));
    }
    // UPLOAD means PUT unless another method was named.
    if (request.method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  CURLcode code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.response.status);
  if (code == CURLE_OK) return std::move(t.response);
  if (t.head_refused || t.too_large) {
    t.response.body.clear();
    t.response.body_complete = false;
    return std::move(t.response);
  }
  if (t.head_done && t.response.status >= 200 && !t.sink_refused && !t.read_failure) {
    // The reply came, its body did not: the caller reads what there is as an unreadable body.
    t.response.body_complete = false;
    t.response.too_slow = t.too_slow;
    return std::move(t.response);
  }
  if (t.too_slow) return std::unexpected(Failure{FailureKind::Timeout, std::string(kTooSlow)});
  std::string description = t.read_failure ? *t.read_failure
                            : error_text[0]  ? std::string(error_text)
                                             : std::string(curl_easy_strerror(code));
  return std::unexpected(Failure{kind_of(code), std::move(description)});
}

}  // namespace zembra::http
