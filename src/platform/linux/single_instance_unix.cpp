#include "platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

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

void serve(int listener, std::function<void()> on_second_launch) {
  for (;;) {
    int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) {
      if (errno == EINTR) continue;
      return;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    // Only our own user may ask us to show the window.
    if (::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid()) {
      char buf[16] = {};
      ssize_t n = ::read(peer, buf, sizeof buf - 1);
      if (n > 0 && std::string_view(buf, static_cast<size_t>(n)).starts_with("show")) on_second_launch();
    }
    ::close(peer);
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
