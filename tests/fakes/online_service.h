// The contract service (tests/fakes/online_service.py) from a C++ test: started on a free loopback port for the
// test, steered through its /_fake/ routes, stopped with the test. Its HTTP client lives in online_service.cpp,
// so the many tests that include this do not each compile cpp-httplib.
#pragma once

#include <csignal>
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/spawn.h"

namespace zembra::testing {

class OnlineService {
 public:
  OnlineService() { start(); }
  ~OnlineService() { stop(); }
  OnlineService(const OnlineService&) = delete;
  OnlineService& operator=(const OnlineService&) = delete;

  // "http://127.0.0.1:PORT", what the app's service address is set to.
  const std::string& base() const { return base_; }
  int port() const { return port_; }

  // One control call: POST (or the method given) to /_fake/<what> with a JSON body; the reply's JSON.
  json::Json control(std::string_view what, const json::Json& body = nullptr, const std::string& method = "POST");

  // The next requests to `path` (any method unless the script names one) get this answer.
  void script(json::Json script) { control("script", script); }
  // Every request so far, or those of one path.
  json::Json requests(std::string_view path = {}) {
    return control(path.empty() ? "requests" : "requests?path=" + std::string(path), nullptr, "GET");
  }
  void clear_requests() { control("requests", nullptr, "DELETE"); }
  std::string token_for(const std::string& user = "u1") {
    return control("tokens", json::Json::parse(R"({"user":")" + user + R"("})"))["token"].get<std::string>();
  }
  void revoke(const std::string& token) { control("revoke", json::Json{{"token", token}}); }
  // Ends the service: later requests find nothing listening.
  void stop() {
    if (child_.pid() > 0 && !child_.reaped()) {
      child_.signal(SIGTERM);
      if (!child_.wait_for(std::chrono::seconds(5))) {
        child_.signal(SIGKILL);
        child_.wait();
      }
    }
  }

 private:
  void start();

  proc::Child child_;
  std::string base_;
  int port_ = 0;
};

}  // namespace zembra::testing
