#include "platform/linux/programs.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "ks_core/log.hpp"

extern char** environ;

namespace kestrun::platform::linux_os {

namespace {

constexpr std::string_view kTarget = "kestrun::platform";

std::string error_text(int code) { return std::strerror(code); }

ProgramError failure(ProgramError::Kind kind, std::string detail, int status = 0) {
  return ProgramError{kind, status, std::move(detail)};
}

// A process descriptor, or -1 where the kernel has none (then the child is polled).
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  (void)pid;
  return -1;
}

int exit_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Waits for `pid` without EINTR getting in the way; false when the system refuses.
bool reap(pid_t pid, int* status) {
  for (;;) {
    if (::waitpid(pid, status, 0) == pid) return true;
    if (errno != EINTR) return false;
  }
}

struct Spawn {
  std::vector<std::string> argv;
  int input_fd = -1;  // becomes the child's standard input; -1: /dev/null
};

// Starts the program; the pid, or the error. Signals the child inherits are reset, so a thread
// of ours that blocks a signal does not hand that mask on.
std::expected<pid_t, ProgramError> spawn(const Spawn& s) {
  if (s.argv.empty() || s.argv.front().empty())
    return std::unexpected(failure(ProgramError::Kind::not_started, "пустая команда"));
  std::vector<char*> args;
  args.reserve(s.argv.size() + 1);
  for (const auto& a : s.argv) {
    if (a.find('\0') != std::string::npos)
      return std::unexpected(failure(ProgramError::Kind::not_started, "NUL в аргументе"));
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  if (s.input_fd >= 0) posix_spawn_file_actions_adddup2(&actions, s.input_fd, 0);
  else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  reset_child_signals(attr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(failure(ProgramError::Kind::not_started, s.argv.front() + ": " + error_text(rc)));
  return pid;
}

// Writes to a pipe with SIGPIPE held back for this thread, so a child that closed its input
// gives EPIPE here instead of ending our process. A SIGPIPE raised by our write is taken off.
class PipeSignalGuard {
 public:
  PipeSignalGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~PipeSignalGuard() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec zero{0, 0};
        while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {}
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  PipeSignalGuard(const PipeSignalGuard&) = delete;
  PipeSignalGuard& operator=(const PipeSignalGuard&) = delete;

 private:
  sigset_t pipe_{}, old_{};
  bool was_pending_ = false;
};

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1'000'000));
}

// The children of start(): one thread polls their process descriptors (and an event descriptor
// that wakes it for a new child) and reaps each as it ends. Never destroyed: the process ends
// with quick_exit, and a child may outlive any runner.
class Reaper {
 public:
  static Reaper& instance() {
    static Reaper* reaper = new Reaper();
    return *reaper;
  }

  void add(pid_t pid) {
    const int fd = open_pidfd(pid);
    {
      std::lock_guard lock(mutex_);
      children_.push_back({pid, fd});
      if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    }
    poke();
  }

  std::size_t count() {
    std::lock_guard lock(mutex_);
    return children_.size();
  }

 private:
  struct Child {
    pid_t pid;
    int pidfd;  // -1: polled with WNOHANG
  };

  void poke() const {
    const std::uint64_t one = 1;
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
  }

  void loop() {
    std::vector<pollfd> fds;
    for (;;) {
      bool polled = false;
      fds.assign(1, pollfd{wake_, POLLIN, 0});
      {
        std::lock_guard lock(mutex_);
        // Reap whatever has ended; a child without a descriptor is asked each turn.
        std::erase_if(children_, [](const Child& c) {
          int status = 0;
          const pid_t got = ::waitpid(c.pid, &status, WNOHANG);
          if (got == 0 || (got < 0 && errno == EINTR)) return false;
          if (c.pidfd >= 0) ::close(c.pidfd);
          return true;  // reaped, or no longer ours (ECHILD)
        });
        for (const auto& c : children_) {
          if (c.pidfd >= 0) fds.push_back(pollfd{c.pidfd, POLLIN, 0});
          else polled = true;
        }
      }
      // The descriptors stay open while polled: only this thread closes them.
      if (::poll(fds.data(), fds.size(), polled ? 50 : -1) < 0 && errno != EINTR) {
        ks_core::log::warn(kTarget, "сборщик дочерних процессов остановился", {{"error", error_text(errno)}});
        return;
      }
      if (fds[0].revents & POLLIN) {
        std::uint64_t n = 0;
        (void)!::read(wake_, &n, sizeof n);
      }
    }
  }

  std::mutex mutex_;
  std::vector<Child> children_;  // guarded by mutex_
  std::thread thread_;           // started by the first add() under mutex_, never joined
  const int wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
};

}  // namespace

void reset_child_signals(posix_spawnattr_t& attr) {
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
}

std::size_t LinuxPrograms::unreaped() { return Reaper::instance().count(); }

std::expected<void, ProgramError> LinuxPrograms::start(const std::vector<std::string>& argv) {
  auto pid = spawn(Spawn{argv, -1});
  if (!pid) return std::unexpected(pid.error());
  Reaper::instance().add(*pid);
  return {};
}

std::expected<void, ProgramError> LinuxPrograms::run(const std::vector<std::string>& argv, std::string_view input,
                                                     std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(failure(ProgramError::Kind::no_input, "нет stdin"));
  auto pid = spawn(Spawn{argv, pipe_fds[0]});
  ::close(pipe_fds[0]);
  if (!pid) {
    ::close(pipe_fds[1]);
    return std::unexpected(pid.error());
  }
  int in = pipe_fds[1];
  const int pidfd = open_pidfd(*pid);
  ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);

  // Kills and reaps the child: every way out below leaves no zombie.
  const auto cut_off = [&](ProgramError error) -> std::expected<void, ProgramError> {
    if (in >= 0) ::close(in);
    ::kill(*pid, SIGKILL);
    int status = 0;
    (void)reap(*pid, &status);
    if (pidfd >= 0) ::close(pidfd);
    return std::unexpected(std::move(error));
  };

  {
    PipeSignalGuard guard;
    std::size_t done = 0;
    while (done < input.size()) {
      const ssize_t n = ::write(in, input.data() + done, input.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n == 0) return cut_off(failure(ProgramError::Kind::write_failed, "запись 0 байт"));
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return cut_off(failure(ProgramError::Kind::write_failed, error_text(errno)));
      pollfd p{in, POLLOUT, 0};
      const int ready = ::poll(&p, 1, remaining_ms(deadline));
      if (ready == 0) return cut_off(failure(ProgramError::Kind::timed_out, "время вышло"));
      if (ready < 0 && errno != EINTR) return cut_off(failure(ProgramError::Kind::write_failed, error_text(errno)));
    }
  }
  ::close(in);
  in = -1;

  int status = 0;
  for (;;) {
    const pid_t got = ::waitpid(*pid, &status, WNOHANG);
    if (got == *pid) break;
    if (got < 0 && errno != EINTR) {
      const int code = errno;
      if (pidfd >= 0) ::close(pidfd);
      return std::unexpected(failure(ProgramError::Kind::wait_failed, error_text(code)));
    }
    const int left = remaining_ms(deadline);
    if (left == 0) return cut_off(failure(ProgramError::Kind::timed_out, "время вышло"));
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      (void)::poll(&p, 1, left);
    } else {
      pollfd none{-1, 0, 0};
      (void)::poll(&none, 1, std::min(left, 10));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  const int code = exit_code(status);
  if (code != 0) return std::unexpected(failure(ProgramError::Kind::exit_status, std::to_string(code), code));
  return {};
}

}  // namespace kestrun::platform::linux_os
