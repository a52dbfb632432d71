// How slow a transfer may be, against a small loopback server: the stall limit counts while bytes flow, the
// reply to a body sent whole may take the reply wait, and a command's request must keep a minimum rate.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <httplib.h>

#include "online/api.h"
#include "online/http_client.h"
#include "online/upload.h"

namespace zembra::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A server on a free loopback port: "/slow-reply" reads the whole request, waits 3 s and answers "ok";
// "/trickle" answers at once and then sends its body a byte every 100 ms for 60 s, then ends it.
class SlowServer {
 public:
  SlowServer() {
    auto slow = [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(3s);
      res.set_content("ok", "text/plain");
    };
    server_.Put("/slow-reply", slow);
    server_.Post("/slow-reply", slow);
    server_.Get("/trickle", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/json", [this](std::size_t, httplib::DataSink& sink) {
        const auto until = Clock::now() + 60s;
        while (!stopping_ && Clock::now() < until) {
          if (!sink.write("x", 1)) return false;
          std::this_thread::sleep_for(100ms);
        }
        sink.done();
        return true;
      });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~SlowServer() {
    stopping_ = true;
    server_.stop();
    thread_.join();
  }
  SlowServer(const SlowServer&) = delete;
  SlowServer& operator=(const SlowServer&) = delete;

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server server_;
  std::atomic<bool> stopping_{false};
  int port_ = 0;
  std::thread thread_;
};

// With the stall limit at 1 s, a reply that takes 3 s after the whole body was sent: an upload's PUT and the
// confirmation after an upload wait for it; a request without a reply wait counts it as a stall.
TEST(HttpPace, a_slow_reply_after_a_whole_body_waits_only_where_the_request_allows_it) {
  SlowServer server;
  struct Case {
    const char* name;
    std::function<http::Request()> make;
    bool answered;
  };
  const Case cases[] = {
      {"an upload's PUT",
       [&] {
         http::Request r = upload_request(server.url("/slow-reply"), "video/mp4", 1s);
         r.body = std::string(300'000, 'v');
         return r;
       },
       true},
      {"the confirmation after an upload",
       [&] {
         http::Request r;
         r.method = "POST";
         r.url = server.url("/slow-reply");
         r.body = "null";
         r.stall_limit = 1s;
         r.min_rate = http::MinRate{1000, 1s};
         r.reply_wait = kAfterUpload.reply_wait;
         return r;
       },
       true},
      {"a request without a reply wait",
       [&] {
         http::Request r;
         r.method = "POST";
         r.url = server.url("/slow-reply");
         r.body = "null";
         r.stall_limit = 1s;
         return r;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = http::send(c.make());
    if (c.answered) {
      ASSERT_TRUE(reply) << reply.error().description;
      EXPECT_EQ(reply->status, 200);
      EXPECT_EQ(reply->body, "ok");
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(send_failure_text(reply.error()), "Can't reach the Zembra! server. Check your internet connection.");
    }
  }
}

// A reply that trickles a byte every 100 ms never stalls, but falls short of the minimum rate: it is given up
// long before the server would end it. Given up after its head, it is an unreadable body cut for being too
// slow; on a machine too busy to bring even the head within the window, the request fails as too slow. A client
// that waits for the whole trickle gets the body complete.
TEST(HttpPace, a_reply_below_the_minimum_rate_is_given_up) {
  SlowServer server;
  http::Request request;
  request.url = server.url("/trickle");
  request.stall_limit = 1s;
  request.min_rate = http::MinRate{1000, 2s};
  auto reply = http::send(request);
  if (reply) {
    EXPECT_FALSE(reply->body_complete) << "the whole trickle was waited for";
    EXPECT_TRUE(reply->too_slow);
  } else {
    EXPECT_EQ(reply.error().kind, http::FailureKind::Timeout);
    EXPECT_EQ(reply.error().description, http::kTooSlow);
  }
}

TEST(HttpPace, a_commands_request_keeps_the_minimum_rate_and_the_records_bound) {
  http::Request request = service_request("GET", "/api/me");
  ASSERT_TRUE(request.min_rate);
  EXPECT_EQ(request.min_rate->bytes, 30'000u);
  EXPECT_EQ(request.min_rate->window, 30s);
  EXPECT_EQ(request.stall_limit, http::kStallLimit);
  EXPECT_EQ(request.max_reply_bytes, kMaxReplyBytes);
  EXPECT_FALSE(request.reply_wait);
  EXPECT_EQ(upload_request("http://127.0.0.1:1/up", "image/png").reply_wait, 120s);
}

}  // namespace
}  // namespace zembra::testing
