#include "common/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sched.h>
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
      keeper_report(std::move(other.keeper_report)),
      keeper_hold(std::move(other.keeper_hold)),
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
  if (pid_ <= 0 || status_) return;
  if (keeper_hold) {
    end_kept(*this);
    return;
  }
  ::kill(pid_, SIGKILL);
  wait();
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

void Child::signal_group(int sig) {
  // The group keeps the child's number while any member lives, even once the child itself has been reaped, so
  // the signal cannot reach an unrelated group; with no member left it reaches nobody.
  if (pid_ > 0) ::kill(-pid_, sig);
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

// Everything the child needs, prepared beforehand so the child only makes async-signal-safe calls.
struct Prepared {
  fs::path program;
  std::vector<std::string> argv_storage;
  std::vector<char*> argv;
  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  std::optional<fs::path> working_dir;
  int child_fds[3] = {-1, -1, -1};
  bool die_with_app = true;
  std::optional<mode_t> umask;
};

// What the child reads and, when it cannot exec, writes back: it runs in the app's memory until it execs.
struct ChildSetup {
  const Prepared* prepared;
  pid_t parent;
  int exec_errno;
};

constexpr std::size_t kChildStackBytes = 64 * 1024;

// The child's side, up to exec. It shares the app's memory (and its thread's errno), while the thread that
// started it waits; only async-signal-safe calls are made here.
int child_main(void* arg) {
  auto* setup = static_cast<ChildSetup*>(arg);
  const Prepared& p = *setup->prepared;
  // The app's handlers must never run in the child. Ignored signals stay ignored across exec, except SIGPIPE,
  // which the app ignores for itself.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    if (current.sa_handler == SIG_IGN && sig != SIGPIPE) continue;
    if (current.sa_handler == SIG_DFL) continue;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
  }
  if (p.die_with_app) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != setup->parent) ::_exit(127);
  }
  ::setpgid(0, 0);
  if (p.umask) ::umask(*p.umask);
  for (int i = 0; i < 3; ++i) {
    if (p.child_fds[i] >= 0 && ::dup2(p.child_fds[i], i) < 0) goto failed;
  }
  // Nothing of the app's beyond the three it was given reaches the program, also what a library opened without
  // close-on-exec (a connection, a pipe, a random source).
  if (::close_range(3, ~0U, 0) != 0) goto failed;
  if (p.working_dir && ::chdir(p.working_dir->c_str()) != 0) goto failed;
  {
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
  }
  ::execve(p.program.c_str(), p.argv.data(), p.envp.data());
failed:
  setup->exec_errno = errno;
  ::_exit(127);
}

// A stack for a new process, mapped before it starts. The child runs on it and never returns from its frames:
// under AddressSanitizer their red zones would stay marked and fall on whatever is mapped here next, so they are
// cleared when it goes (a no-op in other builds).
class ChildStack {
 public:
  static Result<ChildStack> map(std::size_t bytes) {
    void* base = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) return fail(files::os_error(errno));
    return ChildStack(static_cast<char*>(base), bytes);
  }
  ChildStack(ChildStack&& other) noexcept : base_(std::exchange(other.base_, nullptr)), bytes_(other.bytes_) {}
  ChildStack& operator=(ChildStack&&) = delete;
  ~ChildStack() {
    if (!base_) return;
    ASAN_UNPOISON_MEMORY_REGION(base_, bytes_);
    ::munmap(base_, bytes_);
  }

  char* base() const { return base_; }
  char* top() const { return base_ + bytes_; }

 private:
  ChildStack(char* base, std::size_t bytes) : base_(base), bytes_(bytes) {}
  char* base_;
  std::size_t bytes_;
};

// No signal may reach the new process before it has dropped the app's handlers.
Result<pid_t> clone_with_signals_blocked(int (*entry)(void*), char* stack_top, int flags, void* arg) {
  sigset_t all, previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t pid = ::clone(entry, stack_top, flags, arg);
  int clone_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return fail(files::os_error(clone_errno));
  return pid;
}

Result<Child> start_child(Prepared& p, UniqueFd parent_ends[3]) {
  pid_t pid = 0;
  ChildSetup setup{&p, ::getpid(), 0};
  {
    auto stack = TRY(ChildStack::map(kChildStackBytes));
    // The calling thread sleeps until the child has exec'd or exited, so the setup record stays valid and the
    // child's stack can go right after.
    pid = TRY(clone_with_signals_blocked(child_main, stack.top(), CLONE_VM | CLONE_VFORK | SIGCHLD, &setup));
  }

  Child child;
  ChildAccess::set_pid(child, pid);
  if (setup.exec_errno != 0) {
    child.wait();
    return fail(files::os_error(setup.exec_errno));
  }
  child.stdin_pipe = std::move(parent_ends[0]);
  child.stdout_pipe = std::move(parent_ends[1]);
  child.stderr_pipe = std::move(parent_ends[2]);
  return child;
}

// What the keeper reads in its own copy of the app's memory; it answers through the report pipe.
struct KeeperSetup {
  ChildSetup program;
  int report_fd;
  int hold_fd;  // the read end of a pipe whose write end only the app holds: it ends when the app lets go, or goes
  char* program_stack_top;
};

void report(int fd, int value) {
  while (::write(fd, &value, sizeof value) < 0 && errno == EINTR) {
  }
}

std::optional<int> read_report(int fd) {
  int value = 0;
  for (;;) {
    ssize_t n = ::read(fd, &value, sizeof value);
    if (n == sizeof value) return value;
    if (n < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

void close_all_but(int a, int b) {
  unsigned low = static_cast<unsigned>(std::min(a, b));
  unsigned high = static_cast<unsigned>(std::max(a, b));
  if (low > 0) ::close_range(0, low - 1, 0);
  if (high > low + 1) ::close_range(low + 1, high - 1, 0);
  ::close_range(high + 1, ~0U, 0);
}

// Reaps whatever has ended below the keeper, telling the app when its program does. With nothing left below it,
// the keeper's work is done.
void reap_ended(int report_fd, pid_t program) {
  for (;;) {
    int raw = 0;
    pid_t ended = ::waitpid(-1, &raw, WNOHANG);
    if (ended < 0 && errno == EINTR) continue;
    if (ended < 0) ::_exit(0);
    if (ended == 0) return;
    if (ended == program) report(report_fd, raw);
  }
}

// Keeps what is below the keeper until the app lets go of it (closes its end of the hold pipe, or ends: a logout,
// a kill). SIGCHLD stays blocked, as every signal does here; it is taken from a signal descriptor instead.
void keep_while_held(int report_fd, int hold_fd, pid_t program) {
  sigset_t child_ended;
  ::sigemptyset(&child_ended);
  ::sigaddset(&child_ended, SIGCHLD);
  int ended_fd = ::signalfd(-1, &child_ended, SFD_CLOEXEC | SFD_NONBLOCK);
  for (;;) {
    reap_ended(report_fd, program);
    pollfd watch[2] = {{hold_fd, POLLIN, 0}, {ended_fd, POLLIN, 0}};
    // Without a signal descriptor (poll skips a negative one) the keeper looks for ended children now and then.
    if (::poll(watch, 2, ended_fd < 0 ? 100 : -1) < 0) continue;
    if (watch[0].revents != 0) break;  // the app writes nothing: this is its end
    signalfd_siginfo info;
    while (::read(ended_fd, &info, sizeof info) > 0) {
    }
  }
  if (ended_fd >= 0) ::close(ended_fd);
}

// Sends SIGKILL to each of the keeper's children; false when they cannot be listed.
bool kill_children() {
  int fd = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[512];
  pid_t pid = 0;
  for (;;) {
    ssize_t n = ::read(fd, text, sizeof text);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (text[i] >= '0' && text[i] <= '9') {
        pid = pid * 10 + (text[i] - '0');
        continue;
      }
      if (pid > 0) ::kill(pid, SIGKILL);
      pid = 0;
    }
  }
  if (pid > 0) ::kill(pid, SIGKILL);
  ::close(fd);
  return true;
}

// Ends everything below the keeper, then the keeper. A killed child's own children come to the keeper (a
// subreaper) as it dies, so each pass kills what the last one left, until nothing is left. A kernel that cannot
// list a process's children leaves the keeper only its program to end: the program dies with the keeper by its
// parent-death signal, and whatever else it left goes to init.
[[noreturn]] void end_everything_below() {
  for (;;) {
    if (!kill_children()) ::_exit(0);
    reap_ended(-1, 0);  // nobody waits for the program's report any more
    timespec pause{0, 10'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

// The keeper's side, to its end. It runs on a copy of the app's memory that other threads may have left
// mid-allocation, so only async-signal-safe calls are made here. Every signal stays blocked, as the app blocked
// them to start it: none of the app's handlers can run here, and the program drops them before it execs. It
// takes no parent-death signal: when the app goes, the hold pipe tells it, and it ends what it gathered first.
int keeper_main(void* arg) {
  auto* setup = static_cast<KeeperSetup*>(arg);
  ::setpgid(0, 0);
  // What the program starts comes to the keeper when its own parent goes, not to init, so it stays findable
  // below the keeper whatever session or group it moved to.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  setup->program.parent = ::getpid();
  pid_t program = ::clone(child_main, setup->program_stack_top, CLONE_VM | CLONE_VFORK | SIGCHLD, &setup->program);
  int exec_errno = program < 0 ? errno : setup->program.exec_errno;
  // The app's descriptors, its ends of the program's pipes and its hold on other keepers among them, must not stay
  // open for as long as the keeper does.
  close_all_but(setup->report_fd, setup->hold_fd);
  report(setup->report_fd, exec_errno);
  keep_while_held(setup->report_fd, setup->hold_fd, program);
  end_everything_below();
}

Result<Child> start_kept(Prepared& p, UniqueFd parent_ends[3]) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(files::os_error(errno));
  UniqueFd report_read(fds[0]);
  UniqueFd report_write(fds[1]);
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(files::os_error(errno));
  UniqueFd hold_read(fds[0]);
  UniqueFd hold_write(fds[1]);
  pid_t pid = 0;
  {
    // The keeper's stack above the program's; the keeper has a copy of both, so the app's can go at once.
    auto stacks = TRY(ChildStack::map(2 * kChildStackBytes));
    KeeperSetup setup{{&p, 0, 0}, report_write.get(), hold_read.get(), stacks.base() + kChildStackBytes};
    pid = TRY(clone_with_signals_blocked(keeper_main, stacks.top(), SIGCHLD, &setup));
  }
  report_write.reset();
  hold_read.reset();

  Child keeper;
  ChildAccess::set_pid(keeper, pid);
  keeper.keeper_hold = std::move(hold_write);
  auto exec_errno = read_report(report_read.get());
  if (!exec_errno) {
    keeper.wait();
    return fail("the keeper of the program ended before it could start the program");
  }
  if (*exec_errno != 0) {
    keeper.wait();
    return fail(files::os_error(*exec_errno));
  }
  keeper.stdin_pipe = std::move(parent_ends[0]);
  keeper.stdout_pipe = std::move(parent_ends[1]);
  keeper.stderr_pipe = std::move(parent_ends[2]);
  keeper.keeper_report = std::move(report_read);
  return keeper;
}

// The one thread that starts children which must die with the app; it lives as long as the process.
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
  p.die_with_app = request.die_with_app || request.keeper;
  p.umask = request.umask;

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

  if (request.keeper) return Spawner::instance().run([&] { return start_kept(p, parent_ends); });
  if (!request.die_with_app) return start_child(p, parent_ends);
  return Spawner::instance().run([&] { return start_child(p, parent_ends); });
}

// What the keeper is given to end what is below it. One whose processes keep starting others faster than they are
// killed is given up on after a while: the keeper is killed, its program dies with it, and what remains goes to
// init.
constexpr auto kKeeperEndingLimit = 30s;

void end_kept(Child& keeper) {
  keeper.keeper_hold.reset();
  if (!keeper.wait_for(kKeeperEndingLimit)) keeper.signal(SIGKILL);
  keeper.wait();
}

std::optional<ExitStatus> wait_kept_program(Child& keeper, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd ready{keeper.keeper_report.get(), POLLIN, 0};
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (::poll(&ready, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, 1000))) > 0) break;
    if (left <= 0ms) return std::nullopt;
  }
  auto raw = read_report(keeper.keeper_report.get());
  // The keeper only goes without a word when it is killed, and the program dies with it.
  if (!raw) return ExitStatus{false, SIGKILL};
  return decode(*raw);
}

Result<Output> run(SpawnRequest request, std::optional<std::chrono::milliseconds> limit,
                   const std::function<void(std::string_view)>& on_output) {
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
        child.signal_group(SIGKILL);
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
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
        if (i == 0 && on_output) on_output(std::string_view(buf, static_cast<std::size_t>(n)));
      }
      else if (n == 0 || errno != EINTR) raw[i] = -1;
    }
  }
  if (limit) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto status = child.wait_for(std::max(left, 0ms));
    if (!status) {
      child.signal_group(SIGKILL);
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
