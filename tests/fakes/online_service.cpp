/*
 * Runs the fake contract service as a Python child and drives its /_fake/ routes over HTTP. start
 * spawns the script with port 0, reads its standard output up to the first full line, and takes
 * the base address and port from it; control connects to that port, so it works only after start
 * has set it.
 */
#include "fakes/online_service.h"

#include <poll.h>
#include <unistd.h>

#include <filesystem>

#include <httplib.h>

namespace zembra::testing {

json::Json OnlineService::control(std::string_view what, const json::Json& body, const std::string& method) {
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(30, 0);
  std::string path = "/_fake/" + std::string(what);
  // A null body goes out as an empty request body, and GET and DELETE send no body at all.
  std::string text = body.is_null() ? std::string() : json::dump_compact(body);
  httplib::Result res = method == "GET"      ? client.Get(path)
                        : method == "DELETE" ? client.Delete(path)
                        : method == "PUT"    ? client.Put(path, text, "application/json")
                                             : client.Post(path, text, "application/json");
  // No reply within the 30-second read limit, or any status other than 200, throws.
  if (!res || res->status != 200) throw std::runtime_error("the contract service refused " + path);
  return json::parse_args(res->body).value_or(json::Json(nullptr));
}

void OnlineService::start() {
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
    // Each poll waits at most 100 ms, so the 30-second deadline is checked between reads.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[256];
    ssize_t got = ::read(child_.stdout_pipe.get(), buffer, sizeof buffer);
    // End of file or a read error here means the child closed its output before printing an
    // address.
    if (got <= 0) throw std::runtime_error("the contract service ended before it listened");
    line.append(buffer, static_cast<std::size_t>(got));
  }
  line.resize(line.find('\n'));
  base_ = line.substr(line.find("http://"));
  port_ = std::stoi(base_.substr(base_.rfind(':') + 1));
}

}  // namespace zembra::testing
