#include "fakes/discord_fake.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace zembra::testing {

namespace {

std::string frame(std::uint32_t op, std::string_view payload, std::uint32_t announced) {
  std::string out;
  for (std::uint32_t v : {op, announced}) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  out.append(payload);
  return out;
}

std::string frame(std::uint32_t op, std::string_view payload) {
  return frame(op, payload, static_cast<std::uint32_t>(payload.size()));
}

std::uint32_t u32le(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

std::string nonce_of(const std::string& payload) {
  auto at = payload.find("\"nonce\":\"");
  if (at == std::string::npos) return "";
  at += 9;
  return payload.substr(at, payload.find('"', at) - at);
}

void send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

struct Client {
  int fd;
  int id;
  std::string in;
};

}  // namespace

SocketDir::SocketDir() {
  char name[] = "/tmp/zembra-ipc-XXXXXX";
  if (!::mkdtemp(name)) throw std::runtime_error("mkdtemp failed");
  path_ = name;
}

SocketDir::~SocketDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

FakeDiscord::FakeDiscord(const std::filesystem::path& folder, int index, DiscordAnswer answer)
    : path_(folder / ("discord-ipc-" + std::to_string(index))), answer_(answer) {
  std::filesystem::remove(path_);
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path_.native().size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + path_.string());
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 8) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    throw std::runtime_error("the fake Discord socket could not listen at " + path_.string());
  }
  thread_ = std::thread([this] { run(); });
}

FakeDiscord::~FakeDiscord() {
  (void)!::write(wake_[1], "x", 1);
  thread_.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  std::filesystem::remove(path_);
}

std::vector<DiscordFrame> FakeDiscord::frames() {
  std::lock_guard guard(mutex_);
  return frames_;
}

int FakeDiscord::connections() {
  std::lock_guard guard(mutex_);
  return connections_;
}

int FakeDiscord::closed() {
  std::lock_guard guard(mutex_);
  return closed_;
}

bool FakeDiscord::wait_for_frames(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return frames_.size() >= count; });
}

bool FakeDiscord::wait_for_closed(int count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return closed_ >= count; });
}

void FakeDiscord::run() {
  std::vector<Client> clients;
  for (;;) {
    std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    for (const auto& c : clients) fds.push_back({c.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents) break;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (!fds[i + 2].revents) continue;
      Client& c = clients[i];
      char buf[4096];
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n <= 0) {
        ::close(c.fd);
        c.fd = -1;
        std::lock_guard guard(mutex_);
        ++closed_;
        changed_.notify_all();
        continue;
      }
      c.in.append(buf, static_cast<std::size_t>(n));
      while (c.in.size() >= 8 && c.in.size() >= 8 + u32le(c.in, 4)) {
        DiscordFrame f{c.id, u32le(c.in, 0), c.in.substr(8, u32le(c.in, 4))};
        c.in.erase(0, 8 + f.payload.size());
        {
          std::lock_guard guard(mutex_);
          frames_.push_back(f);
          changed_.notify_all();
        }
        answer(c.fd, f);
      }
    }
    std::erase_if(clients, [](const Client& c) { return c.fd < 0; });
    if (fds[1].revents & POLLIN) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        std::lock_guard guard(mutex_);
        clients.push_back({fd, ++connections_, {}});
      }
    }
  }
  for (const auto& c : clients) ::close(c.fd);
}

void FakeDiscord::answer(int fd, const DiscordFrame& f) {
  DiscordAnswer how = answer_;
  if (how == DiscordAnswer::Silent) return;
  if (f.op == 0) {
    send_all(fd, frame(1, R"({"cmd":"DISPATCH","data":{"v":1},"evt":"READY"})"));
    return;
  }
  std::string nonce = nonce_of(f.payload);
  switch (how) {
    case DiscordAnswer::Ready:
      send_all(fd, frame(1, R"({"cmd":"SET_ACTIVITY","data":null,"evt":null,"nonce":")" + nonce + "\"}"));
      break;
    case DiscordAnswer::Refuse:
      send_all(fd, frame(1, R"({"cmd":"SET_ACTIVITY","data":{"code":4000,"message":"no such application"},)"
                            R"("evt":"ERROR","nonce":")" + nonce + "\"}"));
      break;
    case DiscordAnswer::Oversized:
      send_all(fd, frame(1, R"({"evt":null})", 65537));
      break;
    case DiscordAnswer::Largest: {
      std::string payload = R"({"evt":null,"pad":")";
      payload += std::string(65536 - payload.size() - 2, 'x') + "\"}";
      send_all(fd, frame(1, payload));
      break;
    }
    case DiscordAnswer::BadJson:
      send_all(fd, frame(1, R"({"evt":)"));
      break;
    case DiscordAnswer::Silent:
      break;
  }
}

}  // namespace zembra::testing
