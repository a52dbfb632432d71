/*
 * Covers the shell's embedded assets, the page's content security policy and bridge script, the
 * built-in command grant, the file scope and the local file server. The Scope fixture sets up one
 * AssetScope with a protected data folder, an allowed clips folder and symbolic links leading out
 * of it. FileServerTest starts a FileServer on that same scope, so each HTTP verdict rests on the
 * scope's resolved-path checks. The server is driven over raw loopback sockets: requests are
 * written as bytes, and read_reply parses replies, holding any bytes that belong to the next reply
 * in g_pending per descriptor.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "build_config.h"
#include "fakes/temp_dir.h"
#include "shell/app_context.h"
#include "shell/asset_scope.h"
#include "shell/assets.h"
#include "shell/bridge.h"
#include "shell/file_server.h"
#include "shell/permissions.h"

namespace zembra {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(Assets, lookup_follows_the_fallbacks) {
  auto index = lookup_asset("/index.html");
  ASSERT_TRUE(index);
  EXPECT_NE(index->bytes.find("<title>Zembra!</title>"), std::string::npos);
  EXPECT_EQ(index->content_type, "text/html; charset=utf-8");
  // The root, an empty path, a query, a fragment, a missing extension, an unknown page and a bare
  // folder all fall back to index.html.
  for (const char* same : {"/", "", "index.html?snip", "/index.html#x", "/index", "/no/such/page", "/assets/"}) {
    auto found = lookup_asset(same);
    ASSERT_TRUE(found) << same;
    EXPECT_EQ(found->bytes, index->bytes) << same;
  }
  // Every embedded script is found by its own path with its type.
  for (std::size_t i = 0; i < kAssetFileCount; ++i) {
    auto file = lookup_asset(kAssetFiles[i].path);
    ASSERT_TRUE(file);
    // The returned path drops the leading slash of the table's entry.
    EXPECT_EQ(file->path, std::string(kAssetFiles[i].path).substr(1));
    if (file->path.ends_with(".js")) EXPECT_EQ(file->content_type, "text/javascript; charset=utf-8");
  }
  EXPECT_NE(kScriptHashes[0], nullptr);
  // The first hash is already a quoted CSP source expression, ready to go into a policy.
  EXPECT_TRUE(std::string(kScriptHashes[0]).starts_with("'sha256-"));
}

// Shaped like a file-server base: an origin, then a 32-character token path. Only the origin
// appears in the policy.
constexpr const char* kFileBase = "http://127.0.0.1:4567/0123456789abcdef0123456789abcdef";

TEST(Assets, pages_get_a_policy_that_allows_scripts_only_from_the_app) {
  std::string csp = content_security_policy(kFileBase, "");
  EXPECT_NE(csp.find("script-src 'self';"), std::string::npos);
  // media-src gets the file server's origin without the token path.
  EXPECT_NE(csp.find("media-src 'self' http://127.0.0.1:4567 "), std::string::npos);
  EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
}

// Without a replaced service, as in every build for users, the policy stays exactly this.
TEST(Assets, the_policy_without_a_replaced_service_is_unchanged) {
  // Compared whole, so a change to any directive shows up here.
  EXPECT_EQ(content_security_policy(kFileBase, ""),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
            "http://127.0.0.1:4567 https: data: blob:; media-src 'self' http://127.0.0.1:4567 https: blob:; "
            "connect-src 'self'; font-src 'self' data:; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; "
            "form-action 'none'");
}

TEST(Assets, a_replaced_service_adds_its_origin_to_pictures_and_media_only) {
  std::string csp = content_security_policy(kFileBase, "http://127.0.0.1:8123");
  // The extra origin goes only at the end of img-src and media-src; script-src and connect-src
  // stay 'self'.
  EXPECT_EQ(csp,
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
            "http://127.0.0.1:4567 https: data: blob: http://127.0.0.1:8123; media-src 'self' http://127.0.0.1:4567 "
            "https: blob: http://127.0.0.1:8123; connect-src 'self'; font-src 'self' data:; object-src 'none'; "
            "base-uri 'none'; frame-ancestors 'none'; form-action 'none'");
}

TEST(Assets, the_page_script_names_the_replaced_service_or_null) {
  // With no service the value is a bare null; otherwise it is a quoted string.
  EXPECT_NE(page_bridge_script(kFileBase, "").find("serviceOrigin: null,"), std::string::npos);
  EXPECT_NE(page_bridge_script(kFileBase, "http://127.0.0.1:8123").find(R"(serviceOrigin: "http://127.0.0.1:8123",)"),
            std::string::npos);
}

// Only a test build takes the service's address from the environment; its origin is taken only when it is a
// plain http or https address, since it goes into the page's policy as it stands.
TEST(Assets, the_replaced_service_origin_comes_from_a_plain_address_in_test_builds_only) {
  // The variable is saved and restored at the end, so the environment is left as the test found
  // it.
  const char* before = std::getenv("ZEMBRA_SERVICE_URL");
  std::optional<std::string> kept = before ? std::optional<std::string>(before) : std::nullopt;
  struct Case {
    const char* given;
    std::string origin;
  };
  // A path, query or fragment is cut back to scheme and authority, and a bracketed IPv6 host is
  // kept. A ';', a space, user info, another scheme, an empty host or an empty string each give
  // "".
  const Case cases[] = {
      {"http://127.0.0.1:8123", "http://127.0.0.1:8123"},
      {"http://127.0.0.1:8123/", "http://127.0.0.1:8123"},
      {"http://127.0.0.1:8123/api?x#y", "http://127.0.0.1:8123"},
      {"https://staging.zembra.app", "https://staging.zembra.app"},
      {"http://[::1]:8123", "http://[::1]:8123"},
      {"http://127.0.0.1:8123; script-src *", ""},
      {"http://127.0.0.1:8123 https://evil.example", ""},
      {"http://user@127.0.0.1:8123", ""},
      {"ftp://127.0.0.1:8123", ""},
      {"http://", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    ::setenv("ZEMBRA_SERVICE_URL", c.given, 1);
    // In a build without kTestBridge, every case must give "".
    EXPECT_EQ(replaced_service_origin(), build::kTestBridge ? c.origin : "") << c.given;
  }
  ::unsetenv("ZEMBRA_SERVICE_URL");
  // Unset gives "" in both kinds of build.
  EXPECT_EQ(replaced_service_origin(), "");
  // Restored only if it was set before; otherwise it stays unset.
  if (kept) ::setenv("ZEMBRA_SERVICE_URL", kept->c_str(), 1);
}

TEST(Permissions, the_grant_holds_94_distinct_built_ins_each_allowed_only_where_granted) {
  auto granted = granted_builtin_commands();
  // Each name starts with "plugin:" and contains a '|'. Each is allowed for "main" and "snip" only
  // when the third argument is true, and denied for any other window name or with false.
  EXPECT_EQ(granted.size(), 94u);
  std::set<std::string_view> distinct(granted.begin(), granted.end());
  EXPECT_EQ(distinct.size(), granted.size());
  for (std::string_view name : granted) {
    EXPECT_TRUE(name.starts_with("plugin:") && name.find('|') != std::string_view::npos) << name;
    EXPECT_TRUE(check_builtin_command(name, "main", true)) << name;
    EXPECT_TRUE(check_builtin_command(name, "snip", true)) << name;
    EXPECT_FALSE(check_builtin_command(name, "other", true)) << name;
    EXPECT_FALSE(check_builtin_command(name, "main", false)) << name;
  }
}

class Scope : public ::testing::Test {
 protected:
  void SetUp() override {
    // clips holds a hidden .thumbs subfolder. clips2 is a sibling whose name starts the same.
    // secret lies outside, and data is protected. link and datalink lead from clips into secret
    // and data.
    fs::create_directories(dir / "clips" / "Doom" / ".thumbs");
    fs::create_directories(dir / "clips2");
    fs::create_directories(dir / "secret");
    fs::create_directories(dir / "data");
    write(dir / "clips" / "a.mp4", std::string(5000, 'v'));
    write(dir / "clips" / "Doom" / ".thumbs" / "a.jpg", "jpeg");
    write(dir / "clips2" / "b.mp4", "other");
    write(dir / "secret" / "key.txt", "secret");
    write(dir / "data" / "settings.json", "{}");
    fs::create_symlink(dir / "secret", dir / "clips" / "link");
    fs::create_symlink(dir / "data", dir / "clips" / "datalink");
    // data is protected before any folder is granted. The later test shows a grant cannot override
    // this in either order.
    scope.protect(dir / "data");
    scope.allow_folder(dir / "clips");
    // Granting the root folder has no effect, as /etc/passwd staying Outside shows.
    scope.allow_folder("/");
  }
  static void write(const fs::path& p, const std::string& content) { std::ofstream(p) << content; }
  TempDir dir;
  AssetScope scope;
};

TEST_F(Scope, decides_on_whole_resolved_paths) {
  using V = AssetScope::Verdict;
  struct Case {
    fs::path path;
    V verdict;
  };
  const Case cases[] = {
      {dir / "clips" / "a.mp4", V::Allowed},
      {dir / "clips" / "Doom" / ".thumbs" / "a.jpg", V::Allowed},
      {dir / "clips" / "missing.mp4", V::Missing},
      {dir / "clips2" / "b.mp4", V::Outside},  // a sibling whose name starts the same
      {dir / "clips" / ".." / "secret" / "key.txt", V::Outside},
      {dir / "clips" / "link" / "key.txt", V::Outside},  // a symbolic link leading out
      {dir / "clips" / "datalink" / "settings.json", V::Outside},
      {"/etc/passwd", V::Outside},
      {"relative/a.mp4", V::Outside},
  };
  // Missing is given only for a file that would be inside a granted folder; paths resolving
  // outside give Outside whether or not the file exists.
  for (const auto& c : cases) EXPECT_EQ(scope.check(c.path).verdict, c.verdict) << c.path;
  // allow_file grants exactly one file outside the granted folders.
  scope.allow_file(dir / "clips2" / "b.mp4");
  EXPECT_EQ(scope.check(dir / "clips2" / "b.mp4").verdict, V::Allowed);
}

TEST_F(Scope, a_file_granted_by_itself_is_read_inside_a_protected_folder_and_nothing_beside_it) {
  using V = AssetScope::Verdict;
  fs::create_directories(dir / "data" / "no mic");
  write(dir / "data" / "no mic" / "a.mp4", "copy");
  write(dir / "data" / "no mic" / "b.mp4", "other copy");
  scope.allow_file(dir / "data" / "no mic" / "a.mp4");
  EXPECT_EQ(scope.check(dir / "data" / "no mic" / "a.mp4").verdict, V::Allowed);
  // The check resolves links, so reaching the granted file through datalink lands on the same file
  // and is allowed, even though the datalink case above is refused for settings.json.
  EXPECT_EQ(scope.check(dir / "clips" / "datalink" / "no mic" / "a.mp4").verdict, V::Allowed);  // the same file
  EXPECT_EQ(scope.check(dir / "data" / "no mic" / "b.mp4").verdict, V::Outside);
  EXPECT_EQ(scope.check(dir / "data" / "settings.json").verdict, V::Outside);
  scope.allow_folder(dir / "data");
  // Granting the protected folder itself still leaves its other files refused.
  EXPECT_EQ(scope.check(dir / "data" / "settings.json").verdict, V::Outside);
}

TEST_F(Scope, only_absolute_folders_are_granted) {
  // "." once opened whatever folder the app was started in.
  fs::create_directories(dir / "cwd");
  write(dir / "cwd" / "x.mp4", "x");
  fs::path before = fs::current_path();
  // The working directory is switched, so relative grants would resolve to real files under
  // dir/cwd.
  fs::current_path(dir / "cwd");
  scope.allow_folder(".");
  scope.allow_folder("");
  scope.allow_folder("cwd");
  scope.allow_file("x.mp4");
  EXPECT_EQ(scope.check(dir / "cwd" / "x.mp4").verdict, AssetScope::Verdict::Outside);
  // Restored after the non-fatal EXPECT, so a failure above still leaves the working directory as
  // it was.
  fs::current_path(before);
  // Nor a folder that could not be the clips folder.
  scope.allow_folder("/etc");
  // System folders are refused even as absolute paths.
  scope.allow_folder("/usr/share");
  EXPECT_EQ(scope.check("/etc/hostname").verdict, AssetScope::Verdict::Outside);
  EXPECT_EQ(scope.check("/usr/share/common-licenses/GPL-3").verdict, AssetScope::Verdict::Outside);
}

// One request sent as raw bytes and its reply as read off the socket.
struct RawReply {
  // 0 if the head never arrived complete.
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  bool closed = false;  // the server ended the connection after the reply
};

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Both directions get the limit, so a stuck send fails too.
  timeval limit{10, 0};  // a server that never answers fails the test instead of hanging it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // EXPECT rather than ASSERT, so the caller still gets the descriptor to close.
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a send to a closed peer fail instead of raising SIGPIPE. That failure is
    // what the body-flood test counts on.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads one reply: the head, then Content-Length bytes unless the request was HEAD; then whether the server
// closes the connection (a kept connection times out the read and counts as open).
// Bytes a read took beyond its reply, per connection: the start of the next reply.
std::map<int, std::string> g_pending;

RawReply read_reply(int fd, bool head_request, bool wait_for_close) {
  RawReply reply;
  // Starts with any bytes left over from the previous reply on this descriptor.
  std::string in = std::exchange(g_pending[fd], {});
  char buf[65536];
  auto more = [&] {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) in.append(buf, static_cast<std::size_t>(n));
    return n > 0;
  };
  while (in.find("\r\n\r\n") == std::string::npos) {
    // A close or timeout before the blank line returns a reply with status 0.
    if (!more()) return reply;
  }
  std::size_t end = in.find("\r\n\r\n");
  std::istringstream head(in.substr(0, end));
  std::string line;
  std::getline(head, line);
  // The status is the three characters after "HTTP/1.1 ", e.g. "HTTP/1.1 206 Partial Content"
  // gives 206.
  reply.status = std::atoi(line.substr(9, 3).c_str());
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // colon + 2 skips the colon and one space. Later duplicates of a header overwrite earlier
    // ones.
    reply.headers[name] = line.substr(colon + 2);
  }
  in.erase(0, end + 4);
  // HEAD replies carry the full Content-Length but no body, so no body bytes are waited for. Every
  // other reply must carry Content-Length.
  std::size_t length = head_request ? 0 : std::stoul(reply.headers["content-length"]);
  while (in.size() < length && more()) {
  }
  reply.body = in.substr(0, std::min(length, in.size()));
  // Bytes past this reply are kept for the next read on the same descriptor, as happens when
  // pipelined replies arrive in one recv.
  if (in.size() > length) g_pending[fd] = in.substr(length);
  if (wait_for_close) {
    // A kept connection costs only this 1 s before the read gives up and it counts as open.
    timeval limit{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // Only an orderly end of stream counts as closed; a timeout, an error or more data counts as
    // open.
    reply.closed = ::recv(fd, buf, sizeof buf, 0) == 0;
  }
  return reply;
}

RawReply exchange(int port, const std::string& request, bool wait_for_close = true) {
  int fd = connect_to(port);
  send_all(fd, request);
  RawReply reply = read_reply(fd, request.starts_with("HEAD "), wait_for_close);
  // Descriptor numbers are reused, so the leftover bytes are dropped before closing.
  g_pending.erase(fd);
  ::close(fd);
  return reply;
}

class FileServerTest : public Scope {
 protected:
  void SetUp() override {
    Scope::SetUp();
    // The name contains %41, so a second decoding would point at a different file.
    write(dir / "clips" / "50%41.mp4", "percent");
    write(dir / "clips" / "empty.mp4", "");
    auto started = FileServer::start(scope, "zembra://app", limits);
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    std::string base = server->base_url();
    // The token is the last path segment of the base URL.
    token = base.substr(base.rfind('/') + 1);
  }
  // The request target of a file: the token, then the path with each component percent-encoded once.
  std::string target(const fs::path& file) const {
    std::string base = server->base_url();
    return file_url(base, file).substr(base.find('/', 7));
  }
  // At most 8 connections and an 8192-byte request head; a request has 1.5 s to complete, and a
  // connection may stall for 30 s.
  FileServerLimits limits{.max_connections = 8, .max_head_bytes = 8192,
                          .request_time = std::chrono::milliseconds(1500), .stall_time = std::chrono::seconds(30)};
  std::unique_ptr<FileServer> server;
  std::string token;
};

TEST_F(FileServerTest, answers_each_request_as_the_table_says) {
  const std::string clip = target(dir / "clips" / "a.mp4");
  // 500 one-byte ranges; the server must answer them with the whole file once.
  const std::string five_hundred_ranges = [] {
    std::string r = "bytes=0-0";
    for (int i = 1; i < 500; ++i) r += "," + std::to_string(i) + "-" + std::to_string(i);
    return r;
  }();
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::string extra_headers;  // each ending in CRLF
    int status;
    std::string content_range;   // expected Content-Range, "" for none
    std::size_t body_bytes;      // expected Content-Length
    bool closes;                 // the server ends the connection after answering
  };
  const std::string close = "Connection: close\r\n";
  const Case cases[] = {
      {"whole file", "GET", clip, close, 200, "", 5000, true},
      {"head only", "HEAD", clip, close, 200, "", 5000, true},
      {"one range", "GET", clip, "Range: bytes=100-199\r\n" + close, 206, "bytes 100-199/5000", 100, true},
      {"open range", "GET", clip, "Range: bytes=4990-\r\n" + close, 206, "bytes 4990-4999/5000", 10, true},
      {"range past the end is cut", "GET", clip, "Range: bytes=4990-99999\r\n" + close, 206, "bytes 4990-4999/5000", 10, true},
      {"last bytes", "GET", clip, "Range: bytes=-100\r\n" + close, 206, "bytes 4900-4999/5000", 100, true},
      {"more last bytes than the file", "GET", clip, "Range: bytes=-99999\r\n" + close, 206, "bytes 0-4999/5000", 5000, true},
      {"range on HEAD", "HEAD", clip, "Range: bytes=0-9\r\n" + close, 206, "bytes 0-9/5000", 10, true},
      {"start past the end", "GET", clip, "Range: bytes=5000-5100\r\n" + close, 416, "bytes */5000", 0, true},
      {"no last bytes", "GET", clip, "Range: bytes=-0\r\n" + close, 416, "bytes */5000", 0, true},
      {"two ranges get the whole file", "GET", clip, "Range: bytes=0-1,5-6\r\n" + close, 200, "", 5000, true},
      {"500 ranges get the whole file once", "GET", clip, "Range: " + five_hundred_ranges + "\r\n" + close, 200, "", 5000, true},
      {"backwards range is ignored", "GET", clip, "Range: bytes=9-3\r\n" + close, 200, "", 5000, true},
      {"other unit is ignored", "GET", clip, "Range: items=0-1\r\n" + close, 200, "", 5000, true},
      {"empty file", "GET", target(dir / "clips" / "empty.mp4"), close, 200, "", 0, true},
      {"range of an empty file", "GET", target(dir / "clips" / "empty.mp4"), "Range: bytes=0-\r\n" + close, 416, "bytes */0", 0, true},
      {"a name with a percent sign is decoded once", "GET", target(dir / "clips" / "50%41.mp4"), close, 200, "", 7, true},
      {"thumbnail in a subfolder", "GET", target(dir / "clips" / "Doom" / ".thumbs" / "a.jpg"), close, 200, "", 4, true},
      {"escaped NUL", "GET", clip + "%00.txt", close, 400, "", 0, true},
      {"broken escape", "GET", clip + "%zz", close, 400, "", 0, true},
      {"outside the clips folder", "GET", target(dir / "secret" / "key.txt"), close, 403, "", 0, true},
      {"dot-dot out of the folder", "GET", "/" + token + "/" + (dir / "clips").string().substr(1) + "/../secret/key.txt", close, 403, "", 0, true},
      {"escaped dot-dot", "GET", target(dir / "clips") + "/..%2F" + "secret%2Fkey.txt", close, 403, "", 0, true},
      {"a link out of the folder", "GET", target(dir / "clips" / "link" / "key.txt"), close, 403, "", 0, true},
      {"a missing file behind a link out", "GET", target(dir / "clips" / "link" / "missing.mp4"), close, 403, "", 0, true},
      {"the app's data behind a link", "GET", target(dir / "clips" / "datalink" / "settings.json"), close, 403, "", 0, true},
      {"missing in the clips folder", "GET", target(dir / "clips" / "gone.mp4"), close, 404, "", 0, true},
      {"kept alive without Connection: close", "GET", clip, "", 200, "", 5000, false},
      {"HTTP/1.0 is answered and closed", "GET", clip, "", 200, "", 5000, true},
      {"a body is never read", "GET", clip, "Content-Length: 10\r\n", 400, "", 0, true},
      {"chunked body", "GET", clip, "Transfer-Encoding: chunked\r\n", 400, "", 0, true},
      {"wrong token", "GET", "/00000000000000000000000000000000" + clip.substr(33), "", 404, "", 0, true},
      {"no token", "GET", "/", "", 404, "", 0, true},
      {"POST", "POST", clip, "Content-Length: 5\r\n", 405, "", 0, true},
      {"PUT", "PUT", clip, "", 405, "", 0, true},
      {"OPTIONS", "OPTIONS", clip, "", 405, "", 0, true},
      {"oversized head", "GET", clip, "X-Filler: " + std::string(9000, 'x') + "\r\n", 431, "", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the case whose name starts with HTTP/1.0 is sent as 1.0.
    std::string version = c.name.starts_with("HTTP/1.0") ? "HTTP/1.0" : "HTTP/1.1";
    std::string request = c.method + " " + c.target + " " + version + "\r\nHost: 127.0.0.1\r\n" + c.extra_headers + "\r\n";
    RawReply reply = exchange(server->port(), request);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.headers["content-range"], c.content_range);
    EXPECT_EQ(reply.headers["content-length"], std::to_string(c.body_bytes));
    // HEAD replies still state the file's length in Content-Length but must have an empty body.
    if (c.method == "GET") EXPECT_EQ(reply.body.size(), c.body_bytes);
    else EXPECT_EQ(reply.body, "");
    if (c.status == 200 || c.status == 206) EXPECT_EQ(reply.headers["accept-ranges"], "bytes");
    if (c.status == 405) EXPECT_EQ(reply.headers["allow"], "GET, HEAD");
    // Every case except the kept-alive one expects the server to close; read_reply's 1 s wait
    // decides.
    EXPECT_EQ(reply.closed, c.closes);
  }
  // The bytes of a range are the file's own.
  auto part = exchange(server->port(), "GET " + clip + " HTTP/1.1\r\nRange: bytes=-7\r\n\r\n", false);
  EXPECT_EQ(part.body, "vvvvvvv");
  // Decoded once, %41 stays part of the real file name. Decoded twice it would become "50A.mp4",
  // which does not exist.
  EXPECT_EQ(exchange(server->port(), "GET " + target(dir / "clips" / "50%41.mp4") + " HTTP/1.1\r\n\r\n", false).body,
            "percent");
  // A NUL byte as it stands cuts nothing short.
  EXPECT_EQ(exchange(server->port(), "GET " + clip + std::string(1, '\0') + ".txt HTTP/1.1\r\n\r\n").status, 400);
}

TEST_F(FileServerTest, only_the_app_s_own_pages_may_read_files_from_script) {
  const std::string clip = target(dir / "clips" / "a.mp4");
  auto own = exchange(server->port(), "HEAD " + clip + " HTTP/1.1\r\nOrigin: zembra://app\r\n\r\n", false);
  // Only the origin given at start, or one added with allow_origin, is echoed back; any other
  // origin gets no header at all.
  EXPECT_EQ(own.headers["access-control-allow-origin"], "zembra://app");
  auto other = exchange(server->port(), "HEAD " + clip + " HTTP/1.1\r\nOrigin: https://evil.example\r\n\r\n", false);
  EXPECT_EQ(other.headers.count("access-control-allow-origin"), 0u);
  server->allow_origin("http://127.0.0.1:9");
  auto added = exchange(server->port(), "HEAD " + clip + " HTTP/1.1\r\nOrigin: http://127.0.0.1:9\r\n\r\n", false);
  EXPECT_EQ(added.headers["access-control-allow-origin"], "http://127.0.0.1:9");
}

TEST_F(FileServerTest, one_connection_serves_requests_in_turn) {
  const std::string clip = target(dir / "clips" / "a.mp4");
  int fd = connect_to(server->port());
  // Two requests sent at once, then a third after the replies.
  ASSERT_TRUE(send_all(fd, "GET " + clip + " HTTP/1.1\r\nRange: bytes=0-0\r\n\r\nHEAD " + clip + " HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(read_reply(fd, false, false).status, 206);
  EXPECT_EQ(read_reply(fd, true, false).status, 200);
  ASSERT_TRUE(send_all(fd, "GET " + clip + " HTTP/1.1\r\nRange: bytes=1-2\r\n\r\n"));
  EXPECT_EQ(read_reply(fd, false, false).body, "vv");
  // Cleared before closing, since the descriptor number may be reused.
  g_pending.erase(fd);
  ::close(fd);
}

TEST_F(FileServerTest, idle_and_slow_clients_cannot_block_playback) {
  const std::string clip = target(dir / "clips" / "a.mp4");
  // Many more idle connections than the server keeps, some of them halfway through a request line.
  std::vector<int> idle;
  // 64 connections against a limit of 8, every other one holding a partial request line.
  for (int i = 0; i < 64; ++i) {
    idle.push_back(connect_to(server->port()));
    if (i % 2) send_all(idle.back(), "GET /" + token.substr(0, 10));
  }
  // A player that has been served before keeps its place while the idle ones come and go.
  int player = connect_to(server->port());
  ASSERT_TRUE(send_all(player, "HEAD " + clip + " HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(read_reply(player, true, false).status, 200);
  for (int i = 0; i < 16; ++i) idle.push_back(connect_to(server->port()));
  // A fresh connection is still served while all the idle ones are open.
  EXPECT_EQ(exchange(server->port(), "GET " + clip + " HTTP/1.1\r\nConnection: close\r\n\r\n").status, 200);
  ASSERT_TRUE(send_all(player, "GET " + clip + " HTTP/1.1\r\nRange: bytes=0-9\r\n\r\n"));
  EXPECT_EQ(read_reply(player, false, false).status, 206);
  // A request that never completes is dropped after the request time.
  int slow = connect_to(server->port());
  send_all(slow, "GET " + clip + " HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  char byte;
  // The incomplete request is dropped after the 1.5 s request time; recv gets 0, well inside its
  // 10 s receive timeout.
  EXPECT_EQ(::recv(slow, &byte, 1, 0), 0);
  for (int fd : idle) ::close(fd);
  ::close(slow);
  ::close(player);
}

TEST_F(FileServerTest, a_body_sent_without_the_token_is_never_read) {
  int fd = connect_to(server->port());
  // No token, a refused method and a huge Content-Length: the server must answer 405 and close
  // without reading the body.
  ASSERT_TRUE(send_all(fd, "POST /nothing HTTP/1.1\r\nContent-Length: 300000000\r\n\r\n"));
  RawReply reply = read_reply(fd, false, true);
  EXPECT_EQ(reply.status, 405);
  EXPECT_TRUE(reply.closed);
  // The rest of the body finds the connection gone long before 300 MB are through.
  std::string chunk(1 << 20, 'x');
  std::size_t sent = 0;
  while (sent < 300u << 20 && send_all(fd, chunk)) sent += chunk.size();
  EXPECT_LT(sent, 64u << 20);
  ::close(fd);
}

}  // namespace
}  // namespace zembra

namespace zembra {
namespace {

TEST(AppContextTest, identity_and_service_address) {
  ::unsetenv("ZEMBRA_SERVICE_URL");
  AppContext c = build_context();
  EXPECT_EQ(c.product_name, "Zembra!");
  EXPECT_EQ(c.version, "0.9.2");
  EXPECT_EQ(c.product.major, 0);
  EXPECT_EQ(c.product.minor, 9);
  EXPECT_EQ(c.product.patch, 2);
  EXPECT_EQ(c.product.description, "Zembra! - instant replay game clipper");
  EXPECT_EQ(c.identifier, "app.zembra.desktop");
  EXPECT_TRUE(c.has_front_end);
  EXPECT_TRUE(c.update_endpoint.ends_with("/updates/latest.json"));
  // Only a test build lets the environment point the app at another service.
  ::setenv("ZEMBRA_SERVICE_URL", "http://127.0.0.1:9999/", 1);
  EXPECT_EQ(build_context().update_endpoint, build::kTestBridge ? "http://127.0.0.1:9999/updates/latest.json"
                                                                : c.update_endpoint);
  ::unsetenv("ZEMBRA_SERVICE_URL");
}

}  // namespace
}  // namespace zembra
