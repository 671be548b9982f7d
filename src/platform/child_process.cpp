#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <thread>

extern char** environ;

namespace tolvarin::platform {

struct Child::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  ChildEvents events;
  pid_t pid = -1;
  bool stopped = false;  // killed by us: nothing more is delivered
  bool reaped = false;   // waited for: the pid may belong to another process now
};

namespace {

std::string errno_text(std::string_view what, int error) { return std::string(what) + ": " + std::strerror(error); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Children are forked from this one thread, which lives as long as the
// process: the kernel's parent-death signal follows the thread that forked,
// so a child made on a short-lived command thread would die with that thread.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* spawner = new Spawner();  // never destroyed: its thread runs until the process ends
    return *spawner;
  }

  template <class F>
  auto run(F job) -> decltype(job()) {
    std::packaged_task<decltype(job())()> task(std::move(job));
    auto result = task.get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.emplace_back([&task] { task(); });
    }
    ready_.notify_one();
    return result.get();
  }

 private:
  Spawner() {
    std::thread([this] {
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(mutex_);
          ready_.wait(lock, [&] { return !jobs_.empty(); });
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        job();
      }
    }).detach();
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
};

struct Pipes {
  std::array<int, 2> in{-1, -1}, out{-1, -1}, err{-1, -1}, exec_error{-1, -1};
  ~Pipes() {
    for (auto* p : {&in, &out, &err, &exec_error}) {
      close_fd((*p)[0]);
      close_fd((*p)[1]);
    }
  }
};

// Reads the child's output until both streams end, then waits for the child
// and reports its end.
void read_child(std::shared_ptr<Child::Shared> shared, int out_fd, int err_fd) {
  std::array<pollfd, 2> fds{pollfd{out_fd, POLLIN, 0}, pollfd{err_fd, POLLIN, 0}};
  std::string buffer(64 * 1024, '\0');
  int open = 2;
  while (open > 0) {
    int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      std::string chunk(buffer.data(), static_cast<std::size_t>(got));
      std::lock_guard lock(shared->mutex);
      if (shared->stopped) continue;
      const bool keep =
          i == 0 ? shared->events(ChildStdout{std::move(chunk)}) : shared->events(ChildStderr{std::move(chunk)});
      // Not reaped yet (that happens below), so the pid is still the child's.
      if (!keep) ::kill(shared->pid, SIGKILL);
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  // Wait without reaping, then reap under the lock, so that a kill never
  // signals a pid the system may have handed to another process.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(shared->pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  int status = 0;
  std::unique_lock lock(shared->mutex);
  while (::waitpid(shared->pid, &status, 0) < 0 && errno == EINTR) {
  }
  shared->reaped = true;
  if (!shared->stopped) {
    ChildTerminated end;
    if (WIFEXITED(status)) end.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
    (void)shared->events(end);
  }
  shared->events = nullptr;
  shared->changed.notify_all();
}

}  // namespace

std::expected<std::shared_ptr<Child>, std::string> spawn_child(const std::filesystem::path& program,
                                                               ChildEvents events) {
  return Spawner::instance().run([&]() -> std::expected<std::shared_ptr<Child>, std::string> {
    Pipes p;
    for (auto* pipe : {&p.in, &p.out, &p.err, &p.exec_error}) {
      if (::pipe2(pipe->data(), O_CLOEXEC) != 0) return std::unexpected(errno_text("pipe", errno));
    }
    const std::string path = program.string();
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(errno_text("fork", errno));
    if (pid == 0) {
      // Only async-signal-safe calls from here on.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::sigset_t none;
      ::sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::signal(SIGPIPE, SIG_DFL);
      ::dup2(p.in[0], 0);
      ::dup2(p.out[1], 1);
      ::dup2(p.err[1], 2);
      char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
      ::execve(path.c_str(), argv, environ);
      const int error = errno;
      (void)!::write(p.exec_error[1], &error, sizeof error);
      ::_exit(127);
    }
    close_fd(p.exec_error[1]);
    int exec_errno = 0;
    ssize_t got;
    while ((got = ::read(p.exec_error[0], &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
    }
    if (got > 0) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      return std::unexpected(errno_text("cannot start " + program.filename().string(), exec_errno));
    }
    auto child = std::shared_ptr<Child>(new Child());
    child->pid_ = pid;
    child->stdin_fd_ = p.in[1];
    p.in[1] = -1;
    ::fcntl(child->stdin_fd_, F_SETFL, ::fcntl(child->stdin_fd_, F_GETFL) | O_NONBLOCK);
    child->shared_ = std::make_shared<Child::Shared>();
    child->shared_->events = std::move(events);
    child->shared_->pid = pid;
    const int out_fd = p.out[0];
    const int err_fd = p.err[0];
    p.out[0] = -1;
    p.err[0] = -1;
    std::thread(read_child, child->shared_, out_fd, err_fd).detach();
    return child;
  });
}

std::expected<void, std::string> Child::write(std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
  std::lock_guard lock(write_mutex_);
  if (stdin_fd_ < 0) return std::unexpected("the sidecar's input is closed");
  // A child that has ended raises SIGPIPE on this thread: keep it pending and
  // take it back instead of letting it end the program.
  ::sigset_t pipe_signal, previous;
  ::sigemptyset(&pipe_signal);
  ::sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  std::expected<void, std::string> result;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(stdin_fd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        result = std::unexpected("the sidecar does not read its input");
        break;
      }
      pollfd fd{stdin_fd_, POLLOUT, 0};
      ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
      continue;
    }
    const int error = errno;
    if (error == EPIPE) {
      const timespec zero{0, 0};
      ::sigtimedwait(&pipe_signal, nullptr, &zero);
    }
    result = std::unexpected(errno_text("write to sidecar", error));
    break;
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return result;
}

std::expected<void, std::string> Child::kill() {
  if (!shared_) return {};
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopped = true;
    if (!shared_->reaped && ::kill(pid_, SIGKILL) != 0 && errno != ESRCH) {
      return std::unexpected(errno_text("kill", errno));
    }
  }
  {
    std::lock_guard lock(write_mutex_);
    close_fd(stdin_fd_);
  }
  std::unique_lock lock(shared_->mutex);
  shared_->changed.wait_for(lock, std::chrono::seconds(5), [&] { return shared_->reaped; });
  return {};
}

Child::~Child() { (void)kill(); }

}  // namespace tolvarin::platform
