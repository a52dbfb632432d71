#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "build_config.h"
#include "common/files.h"
#include "platform/folders.h"

namespace zembra {

namespace fs = std::filesystem;

namespace {

// $XDG_RUNTIME_DIR is private to the user; without it, a folder of our own that only we may use.
Result<fs::path> runtime_folder() {
  if (auto dir = folders::runtime()) return *dir;
  fs::path dir = fs::temp_directory_path() / ("zembra-" + std::to_string(::getuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(files::os_error(errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fail(files::os_error(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return fail("the folder for the instance lock is not private to this user");
  }
  return dir;
}

sockaddr_un socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

// A knock must say "show" within this time. Knocks are served side by side, so a client of our user that
// connects and says nothing delays no other launch, and is let go when its time is up.
constexpr auto kKnockTime = std::chrono::seconds(5);
constexpr std::size_t kMostWaiting = 16;

struct Knock {
  int fd = -1;
  std::chrono::steady_clock::time_point deadline;
  std::string said;
};

bool from_our_user(int peer) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

// Reads what the knock sent; true once it has said all it will (four bytes, its end, or an error).
bool read_knock(Knock& knock) {
  char buf[16];
  ssize_t n = ::read(knock.fd, buf, sizeof buf);
  if (n < 0) return errno != EINTR && errno != EAGAIN;
  knock.said.append(buf, static_cast<std::size_t>(n));
  return n == 0 || knock.said.size() >= 4;
}

int poll_timeout_ms(const std::vector<Knock>& waiting, std::chrono::steady_clock::time_point now) {
  if (waiting.empty()) return -1;
  auto first = std::min_element(waiting.begin(), waiting.end(),
                                [](const Knock& a, const Knock& b) { return a.deadline < b.deadline; });
  auto left = std::chrono::ceil<std::chrono::milliseconds>(first->deadline - now).count();
  return static_cast<int>(std::max<decltype(left)>(left, 0));
}

void serve(int listener, std::function<void()> on_second_launch) {
  std::vector<Knock> waiting;
  for (;;) {
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    for (const auto& k : waiting) fds.push_back({k.fd, POLLIN, 0});
    int ready = ::poll(fds.data(), fds.size(), poll_timeout_ms(waiting, std::chrono::steady_clock::now()));
    if (ready < 0 && errno != EINTR) return;
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t i = waiting.size(); i-- > 0;) {
      Knock& knock = waiting[i];
      bool said = ready > 0 && fds[i + 1].revents != 0 && read_knock(knock);
      if (!said && now < knock.deadline) continue;
      if (said && std::string_view(knock.said).starts_with("show")) on_second_launch();
      ::close(knock.fd);
      waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (ready <= 0 || !(fds[0].revents & POLLIN)) continue;
    int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (peer < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      return;
    }
    // Only our own user may ask us to show the window.
    if (!from_our_user(peer)) {
      ::close(peer);
      continue;
    }
    // Too many silent clients at once: the one waiting longest makes room.
    if (waiting.size() >= kMostWaiting) {
      ::close(waiting.front().fd);
      waiting.erase(waiting.begin());
    }
    waiting.push_back(Knock{peer, now + kKnockTime, {}});
  }
}

}  // namespace

Result<InstanceRole> claim_single_instance(std::function<void()> on_second_launch) {
  fs::path dir = TRY(runtime_folder());
  std::string id(build::kAppId);
  fs::path lock_path = dir / (id + ".lock");
  fs::path socket_path = dir / (id + ".socket");

  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return fail(files::os_error(errno));
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock_fd);
    int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = socket_address(socket_path);
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        (void)!::write(sock, "show\n", 5);
        break;
      }
      // The first instance may still be starting up.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::close(sock);
    return InstanceRole::Second;
  }
  // The lock stays held (and its descriptor open) for the life of the process.

  ::unlink(socket_path.c_str());
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = socket_address(socket_path);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 4) != 0) {
    return fail(files::os_error(errno));
  }
  ::chmod(socket_path.c_str(), 0600);
  std::thread(serve, listener, std::move(on_second_launch)).detach();
  return InstanceRole::First;
}

}  // namespace zembra
