#include "common/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "common/files.h"

extern char** environ;

namespace zembra::proc {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Child::Child(Child&& other) noexcept
    : stdin_pipe(std::move(other.stdin_pipe)),
      stdout_pipe(std::move(other.stdout_pipe)),
      stderr_pipe(std::move(other.stderr_pipe)),
      pid_(std::exchange(other.pid_, -1)),
      status_(other.status_) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    this->~Child();
    new (this) Child(std::move(other));
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    wait();
  }
}

namespace {

ExitStatus decode(int raw) {
  if (WIFEXITED(raw)) return {true, WEXITSTATUS(raw)};
  return {false, WIFSIGNALED(raw) ? WTERMSIG(raw) : 0};
}

}  // namespace

std::optional<ExitStatus> Child::try_wait() {
  if (status_ || pid_ <= 0) return status_;
  int raw = 0;
  pid_t r = ::waitpid(pid_, &raw, WNOHANG);
  if (r == pid_) status_ = decode(raw);
  else if (r < 0 && errno == ECHILD) status_ = ExitStatus{false, 0};
  return status_;
}

ExitStatus Child::wait() {
  while (!status_ && pid_ > 0) {
    int raw = 0;
    pid_t r = ::waitpid(pid_, &raw, 0);
    if (r == pid_) status_ = decode(raw);
    else if (r < 0 && errno != EINTR) status_ = ExitStatus{false, 0};
  }
  return status_.value_or(ExitStatus{});
}

std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto s = try_wait()) return s;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

void Child::signal(int sig) {
  if (pid_ > 0 && !try_wait()) ::kill(pid_, sig);
}

std::optional<fs::path> find_program(const fs::path& program) {
  if (program.native().find('/') != std::string::npos) return program;
  const char* path_env = std::getenv("PATH");
  std::string_view dirs = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    fs::path candidate = fs::path(dir.empty() ? "." : std::string(dir)) / program;
    std::error_code ec;
    if (::access(candidate.c_str(), X_OK) == 0 && !fs::is_directory(candidate, ec)) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

struct ChildAccess {
  static void set_pid(Child& child, pid_t pid) { child.pid_ = pid; }
};

namespace {

// Everything the child needs, prepared before fork so the child only makes async-signal-safe calls.
struct Prepared {
  fs::path program;
  std::vector<std::string> argv_storage;
  std::vector<char*> argv;
  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  std::optional<fs::path> working_dir;
  int child_fds[3] = {-1, -1, -1};
  bool die_with_app = true;
};

Result<Child> fork_and_exec(Prepared& p, UniqueFd parent_ends[3]) {
  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) return fail(files::os_error(errno));
  UniqueFd status_read(status_pipe[0]);
  UniqueFd status_write(status_pipe[1]);
  pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) return fail(files::os_error(errno));
  if (pid == 0) {
    if (p.die_with_app) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
    }
    ::setpgid(0, 0);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    for (int i = 0; i < 3; ++i) {
      if (p.child_fds[i] >= 0 && ::dup2(p.child_fds[i], i) < 0) goto failed;
    }
    if (p.working_dir && ::chdir(p.working_dir->c_str()) != 0) goto failed;
    ::execve(p.program.c_str(), p.argv.data(), p.envp.data());
  failed:
    int err = errno;
    (void)!::write(status_write.get(), &err, sizeof err);
    ::_exit(127);
  }

  status_write.reset();
  Child child;
  ChildAccess::set_pid(child, pid);
  int err = 0;
  ssize_t n;
  do {
    n = ::read(status_read.get(), &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof err)) {
    child.wait();
    return fail(files::os_error(err));
  }
  child.stdin_pipe = std::move(parent_ends[0]);
  child.stdout_pipe = std::move(parent_ends[1]);
  child.stderr_pipe = std::move(parent_ends[2]);
  return child;
}

// The one thread that forks children which must die with the app; it lives as long as the process.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* spawner = new Spawner();
    return *spawner;
  }

  Result<Child> run(std::function<Result<Child>()> job) {
    std::packaged_task<Result<Child>()> task(std::move(job));
    auto result = task.get_future();
    {
      std::lock_guard guard(mutex_);
      queue_.push_back(std::move(task));
    }
    wake_.notify_one();
    return result.get();
  }

 private:
  Spawner() {
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    for (;;) {
      std::packaged_task<Result<Child>()> task;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !queue_.empty(); });
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<Result<Child>()>> queue_;
};

}  // namespace

Result<Child> spawn(const SpawnRequest& request) {
  auto program = find_program(request.program);
  if (!program) return fail(files::os_error(ENOENT));

  Prepared p;
  p.program = *program;
  p.argv_storage.push_back(request.program.string());
  p.argv_storage.insert(p.argv_storage.end(), request.args.begin(), request.args.end());
  for (auto& a : p.argv_storage) p.argv.push_back(a.data());
  p.argv.push_back(nullptr);
  for (char** e = environ; e && *e; ++e) p.env_storage.emplace_back(*e);
  for (const auto& extra : request.extra_env) {
    auto name = extra.substr(0, extra.find('=') + 1);
    std::erase_if(p.env_storage, [&](const std::string& e) { return e.starts_with(name); });
    p.env_storage.push_back(extra);
  }
  for (auto& e : p.env_storage) p.envp.push_back(e.data());
  p.envp.push_back(nullptr);
  p.working_dir = request.working_dir;
  p.die_with_app = request.die_with_app;

  UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd) return fail(files::os_error(errno));
  UniqueFd child_ends[3];
  UniqueFd parent_ends[3];
  Stdio modes[3] = {request.stdin_mode, request.stdout_mode, request.stderr_mode};
  for (int i = 0; i < 3; ++i) {
    if (i == 2 && request.stderr_to_fd >= 0) {
      p.child_fds[i] = request.stderr_to_fd;
      continue;
    }
    switch (modes[i]) {
      case Stdio::Null: p.child_fds[i] = null_fd.get(); break;
      case Stdio::Inherit: p.child_fds[i] = i; break;
      case Stdio::Pipe: {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return fail(files::os_error(errno));
        // The child reads its standard input from the read end and writes its output to the write end.
        child_ends[i].reset(i == 0 ? fds[0] : fds[1]);
        parent_ends[i].reset(i == 0 ? fds[1] : fds[0]);
        p.child_fds[i] = child_ends[i].get();
        break;
      }
    }
  }

  if (!request.die_with_app) return fork_and_exec(p, parent_ends);
  return Spawner::instance().run([&] { return fork_and_exec(p, parent_ends); });
}

Result<Output> run(SpawnRequest request, std::optional<std::chrono::milliseconds> limit) {
  request.stdout_mode = Stdio::Pipe;
  if (request.stderr_to_fd < 0) request.stderr_mode = Stdio::Pipe;
  Child child = TRY(spawn(request));
  Output output;
  std::vector<pollfd> fds;
  std::string* sinks[2] = {&output.out, &output.err};
  int raw[2] = {child.stdout_pipe.get(), child.stderr_pipe.get()};
  auto deadline = limit ? std::chrono::steady_clock::now() + *limit : std::chrono::steady_clock::time_point::max();
  for (;;) {
    fds.clear();
    for (int i = 0; i < 2; ++i) {
      if (raw[i] >= 0) fds.push_back({raw[i], POLLIN, 0});
    }
    if (fds.empty()) break;
    int wait_ms = 200;
    if (limit) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) {
        child.signal(SIGKILL);
        child.wait();
        return fail("timed out");
      }
      wait_ms = static_cast<int>(std::min<long long>(left.count(), 200));
    }
    int r = ::poll(fds.data(), fds.size(), wait_ms);
    if (r < 0 && errno != EINTR) break;
    for (const auto& f : fds) {
      if (!(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int i = f.fd == raw[0] ? 0 : 1;
      char buf[16384];
      ssize_t n = ::read(f.fd, buf, sizeof buf);
      if (n > 0) sinks[i]->append(buf, static_cast<std::size_t>(n));
      else if (n == 0 || errno != EINTR) raw[i] = -1;
    }
  }
  if (limit) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto status = child.wait_for(std::max(left, 0ms));
    if (!status) {
      child.signal(SIGKILL);
      child.wait();
      return fail("timed out");
    }
    output.status = *status;
  } else {
    output.status = child.wait();
  }
  return output;
}

Result<void> launch_detached(SpawnRequest request) {
  request.die_with_app = false;
  Child child = TRY(spawn(request));
  std::thread([c = std::move(child)]() mutable { c.wait(); }).detach();
  return {};
}

}  // namespace zembra::proc
