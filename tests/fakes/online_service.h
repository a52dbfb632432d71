// The contract service (tests/fakes/online_service.py) from a C++ test: started on a free loopback port for the
// test, steered through its /_fake/ routes, stopped with the test. Tests that include this link cpp-httplib.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include <httplib.h>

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
  json::Json control(std::string_view what, const json::Json& body = nullptr, const std::string& method = "POST") {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(30, 0);
    std::string path = "/_fake/" + std::string(what);
    std::string text = body.is_null() ? std::string() : json::dump_compact(body);
    httplib::Result res = method == "GET"      ? client.Get(path)
                          : method == "DELETE" ? client.Delete(path)
                          : method == "PUT"    ? client.Put(path, text, "application/json")
                                               : client.Post(path, text, "application/json");
    if (!res || res->status != 200) throw std::runtime_error("the contract service refused " + path);
    return json::parse_args(res->body).value_or(json::Json(nullptr));
  }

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
  void start() {
    std::filesystem::path python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    auto child = proc::spawn({.program = python,
                              .args = {ZEMBRA_ONLINE_SERVICE, "--port", "0"},
                              .stdout_mode = proc::Stdio::Pipe,
                              .stderr_mode = proc::Stdio::Inherit});
    if (!child) throw std::runtime_error("could not start the contract service: " + child.error());
    child_ = std::move(*child);
    // Its first line names the address, once it accepts connections.
    std::string line;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) throw std::runtime_error("the contract service did not start");
      pollfd p{child_.stdout_pipe.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[256];
      ssize_t got = ::read(child_.stdout_pipe.get(), buffer, sizeof buffer);
      if (got <= 0) throw std::runtime_error("the contract service ended before it listened");
      line.append(buffer, static_cast<std::size_t>(got));
    }
    line.resize(line.find('\n'));
    base_ = line.substr(line.find("http://"));
    port_ = std::stoi(base_.substr(base_.rfind(':') + 1));
  }

  proc::Child child_;
  std::string base_;
  int port_ = 0;
};

}  // namespace zembra::testing
