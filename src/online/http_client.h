// The one HTTP client every request of the app goes through (libcurl underneath): a fresh connection per
// request, the app's user agent, a 15 s connect time-out, no redirects followed, nothing logged. The login
// token travels only in the Authorization header, only to the service's own origin, and never through a
// redirect. Every call waits for the network, so it runs on a blocking-pool thread, never on the main loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace zembra::http {

inline constexpr auto kConnectTimeout = std::chrono::seconds(15);
// A request that moves not a single byte for this long while its bytes flow has failed like a time-out. The
// service's replies are small and quick; without a limit a service that accepts and then stays silent would
// hold a screen in its loading state for ever.
inline constexpr auto kStallLimit = std::chrono::seconds(30);
// How long the reply to a whole uploaded body may take: an upload target may verify what it received, and
// the service checks the files of a share before it confirms them.
inline constexpr auto kUploadReplyWait = std::chrono::seconds(120);

// At least `bytes` moved in every `window`: a service trickling a byte now and then cannot hold a command for
// ever, which a stall limit alone allows.
struct MinRate {
  std::uint64_t bytes = 0;
  std::chrono::seconds window{0};
};
// What a command's request must keep up: 1 kB/s over 30 s.
inline constexpr MinRate kInteractiveRate{30'000, std::chrono::seconds(30)};
// What a file download must keep up (a shared clip, a split-screen angle, an update package): 10 kB/s over a
// minute. Far below any line a clip is shared over, so only a transfer that has all but stopped gives way, and a
// large file cannot be held open for days a byte at a time.
inline constexpr MinRate kLargeFileRate{600'000, std::chrono::seconds(60)};

// The head of a reply: its status and, for a redirect, where it points (the Location header as sent).
struct Head {
  long status = 0;
  std::string location;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;   // "Name: value"
  // Sent as "Authorization: Bearer <token>", and only when the URL lies on the service's origin.
  std::optional<std::string> bearer;
  std::optional<std::string> body;    // sent whole, with its Content-Length
  // A streamed body of exactly `upload_size` bytes: `read_body` fills the buffer and gives how many bytes it
  // wrote (0 only at the end), or a failure that ends the request.
  std::function<Result<std::size_t>(char* buffer, std::size_t size)> read_body;
  std::optional<std::uint64_t> upload_size;
  // How much of a streamed body `read_body` may be asked for at once; 0: libcurl's own (64 KiB).
  std::size_t upload_buffer_bytes = 0;
  // The reply's final head, before any of its body; false ends the request there (send then gives the reply
  // with an empty body, marked incomplete).
  std::function<bool(const Head& head)> on_head;
  // The reply body as it arrives, instead of keeping it in the response; false ends the request.
  std::function<bool(std::string_view chunk)> on_body;
  std::optional<std::chrono::milliseconds> total_timeout;
  // None: wait as long as the server needs (a long poll with a total time-out of its own).
  std::optional<std::chrono::seconds> stall_limit = kStallLimit;
  std::optional<MinRate> min_rate;
  // Once the whole body has been sent, the reply's head may take this long, and neither the stall limit nor
  // the minimum rate counts that wait; they start again with the reply. None: they count it.
  std::optional<std::chrono::seconds> reply_wait;
  // A reply body kept in the response that grows past this is not read on: the response ends there, marked
  // incomplete, with an empty body. None: no bound (a body handed to `on_body` is the caller's to bound).
  std::optional<std::size_t> max_reply_bytes;
  // Asked a few times a second while the request runs; true abandons it.
  std::function<bool()> cancelled;
};

struct Response {
  long status = 0;
  std::string body;
  // False when the head arrived but the body broke off (the connection closed, went silent too long or grew
  // past the request's bound).
  bool body_complete = true;
  // The body broke off because the stall limit or the minimum rate ended it.
  bool too_slow = false;
};

enum class FailureKind {
  Connect,  // no connection: the name did not resolve, the connection was refused or never made
  Timeout,  // a time-out: the connect, the total or the stall limit
  Other,
};

struct Failure {
  FailureKind kind = FailureKind::Other;
  std::string description;  // the client's own words, never a header or a token
};

// Sends the request and waits for its reply. Fails when no reply head arrived.
std::expected<Response, Failure> send(const Request& request);

// The description of a request that the stall limit or the minimum rate ended.
inline constexpr std::string_view kTooSlow = "the transfer was too slow";

// Test builds only: every stall limit and minimum rate (its window and its bytes alike, so the rate stays) is
// shortened by `factor` (0 < factor <= 1) until it is set back to 1, so a test of a trickling server sees a
// transfer given up within seconds. Other builds ignore it.
void scale_pace_for_tests(double factor);

// The standard reason phrase of a status ("Forbidden" for 403); empty for a status without one.
std::string_view reason_phrase(long status);

// `reference` (absolute, or relative as a Location header may be) resolved against `base`; none when either
// cannot be read as an address.
std::optional<std::string> resolve_url(const std::string& base, const std::string& reference);

// `address` as a server reads it, in the form to fetch: the dot segments of its path resolved (RFC 3986, 5.2.4),
// those written with percent-encoded dots ("%2e", ".%2E") too, since a server may decode them first. None when it
// cannot be read as an address, or when its path holds a backslash or a percent-encoded slash or backslash: a
// server that takes one for a "/" would climb where the address does not seem to.
std::optional<std::string> normalized_url(const std::string& address);

// Whether `url` is an https address, or (when `loopback_http`, in test builds) an http address on this machine.
bool secure_url(std::string_view url, bool loopback_http);

// Whether `url` lies on `origin` ("scheme://host[:port]"): the origin followed by the end, a "/", "?" or "#".
bool on_origin(std::string_view url, std::string_view origin);

}  // namespace zembra::http
