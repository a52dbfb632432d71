// Keeps COUNT connection attempts open against 127.0.0.1:PORT, as a local program that wants to keep a
// listener's queue full would. An attempt that connects stays open until the listener ends it; one that has
// not connected after 50 ms (on loopback that means the listener's full queue dropped it, and the kernel would
// only try again a second later) is given up. Either way another attempt is made at once, so the queue is
// refilled as fast as the listener empties it.
//
//   connection_flood PORT COUNT [--from ADDRESS]
//
// --from binds every attempt to that local address (127.0.0.2, say) so that a test can tell them apart. Prints
// "ready" once COUNT attempts are under way; ends when its standard input closes, printing "made N" (every
// attempt it made).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kGiveUp = std::chrono::milliseconds(50);

sockaddr_in address_of(const char* text, unsigned port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, text, &address.sin_addr) != 1) {
    std::fprintf(stderr, "connection_flood: not an IPv4 address: %s\n", text);
    std::exit(2);
  }
  return address;
}

struct Attempt {
  std::uint64_t generation = 0;  // tells a descriptor's attempts apart, as numbers are used again
  bool connecting = false;
};

struct Flood {
  int poller = -1;
  sockaddr_in to{};
  std::optional<sockaddr_in> from;
  std::vector<Attempt> attempts;                           // by descriptor
  std::deque<std::pair<int, std::uint64_t>> connecting;    // oldest first
  std::deque<Clock::time_point> connecting_since;
  std::uint64_t generation = 0;
  long open = 0;
  long made = 0;
  long refused = 0;  // attempts the system could not make (no socket or local port to spare)

  // One attempt, watched until it connects or ends; false when the system has no socket or port to spare now.
  bool attempt() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return ++refused, false;
    if ((from && ::bind(fd, reinterpret_cast<const sockaddr*>(&*from), sizeof *from) != 0) ||
        (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
      ::close(fd);
      return ++refused, false;
    }
    if (attempts.size() <= static_cast<std::size_t>(fd)) attempts.resize(static_cast<std::size_t>(fd) + 1024);
    attempts[fd] = Attempt{++generation, true};
    connecting.emplace_back(fd, generation);
    connecting_since.push_back(Clock::now());
    epoll_event watch{};
    watch.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
    watch.data.fd = fd;
    ::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &watch);
    ++open;
    ++made;
    return true;
  }

  void end(int fd) {
    ::close(fd);
    attempts[fd].connecting = false;
    ++attempts[fd].generation;
    --open;
  }

  // The attempt on `fd` connected, was ended by the listener, or failed.
  void on_event(int fd, std::uint32_t events) {
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) return end(fd);
    if ((events & EPOLLOUT) && attempts[fd].connecting) {
      attempts[fd].connecting = false;  // in the listener's queue, or taken: held open
      epoll_event watch{};
      watch.events = EPOLLIN | EPOLLRDHUP;
      watch.data.fd = fd;
      ::epoll_ctl(poller, EPOLL_CTL_MOD, fd, &watch);
    }
  }

  static bool connected(int fd) {
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0;
  }

  void give_up_dropped() {
    const auto now = Clock::now();
    while (!connecting.empty()) {
      auto [fd, generation] = connecting.front();
      const bool current = attempts[fd].generation == generation && attempts[fd].connecting;
      if (current && now - connecting_since.front() < kGiveUp) return;
      if (current && connected(fd)) {
        on_event(fd, EPOLLOUT);  // connected, only not yet told
      } else if (current) {
        end(fd);
      }
      connecting.pop_front();
      connecting_since.pop_front();
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    std::fprintf(stderr, "usage: connection_flood PORT COUNT [--from ADDRESS]\n");
    return 2;
  }
  Flood flood;
  flood.to = address_of("127.0.0.1", static_cast<unsigned>(std::atoi(argv[1])));
  const long count = std::atol(argv[2]);
  if (argc == 5 && std::string(argv[3]) == "--from") flood.from = address_of(argv[4], 0);

  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  flood.poller = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event input{};
  input.events = EPOLLIN;
  input.data.fd = STDIN_FILENO;
  if (::epoll_ctl(flood.poller, EPOLL_CTL_ADD, STDIN_FILENO, &input) != 0) {
    std::fprintf(stderr, "connection_flood: its standard input must be a pipe: %s\n", std::strerror(errno));
    return 2;
  }
  bool told = false;
  for (;;) {
    flood.give_up_dropped();
    while (flood.open < count && flood.attempt()) {
    }
    if (!told && flood.open == count) {
      std::printf("ready\n");
      std::fflush(stdout);
      told = true;
    }
    epoll_event events[512];
    int n = ::epoll_wait(flood.poller, events, 512, 5);
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd == STDIN_FILENO) {
        std::printf("made %ld\n", flood.made);
        if (flood.refused > 0) {
          std::fprintf(stderr, "connection_flood: %ld attempts could not be made\n", flood.refused);
        }
        return 0;
      }
      flood.on_event(events[i].data.fd, events[i].events);
    }
  }
}
