// Runs a program as a child process with exactly the given environment (as
// `env -i` does) and collects its exit status and output. Header-only test
// support.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/wait_until.h"

namespace bm::testing {

struct ProcessResult {
  int exit_code = -1;  // -1 when it did not exit normally
  int signal = 0;      // the signal that ended it, when one did (SIGKILL after a timeout)
  std::string out;
  std::string err;
};

// A running child. Its output is collected in the background; Wait (or the
// destructor, which kills a child still running) reaps it.
class Child {
 public:
  Child(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) return;
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
      close(out_pipe[0]);
      close(out_pipe[1]);
      return;
    }
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_ = fork();
    if (pid_ == 0) {
      // The child starts with no signal blocked, whatever the test runner does.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      dup2(out_pipe[1], 1);
      dup2(err_pipe[1], 2);
      int devnull = open("/dev/null", O_RDONLY);
      if (devnull >= 0) dup2(devnull, 0);
      execve(path.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    reader_ = std::thread([this, out = out_pipe[0], err = err_pipe[0]] { Collect(out, err); });
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      Wait(kPatience);
    }
    if (reader_.joinable()) reader_.join();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig) {
    if (pid_ > 0 && !reaped_) kill(pid_, sig);
  }
  // Whether the child has ended, without waiting (it is then reaped; Wait
  // gives its result). Lets a test that waits for the child to do something
  // stop waiting as soon as it never will.
  bool Ended() {
    if (pid_ <= 0 || reaped_) return true;
    pid_t r = waitpid(pid_, &status_, WNOHANG);
    if (r == pid_ || r < 0) reaped_ = true;
    return reaped_;
  }
  // Standard output and standard error so far.
  std::string Out() {
    std::lock_guard<std::mutex> g(mu_);
    return result_.out;
  }
  std::string Err() {
    std::lock_guard<std::mutex> g(mu_);
    return result_.err;
  }
  // Waits until the child exits (killing it after `timeout`), then for the
  // rest of its output. exit_code is -1 when it had to be killed or died
  // from a signal.
  ProcessResult Wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!Ended()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        kill(pid_, SIGKILL);
        killed_ = true;
        waitpid(pid_, &status_, 0);
        reaped_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (reader_.joinable()) reader_.join();
    std::lock_guard<std::mutex> g(mu_);
    result_.exit_code = !killed_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    result_.signal = WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
    return result_;
  }

 private:
  void Collect(int out_fd, int err_fd) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int open_fds = 2;
    while (open_fds > 0) {
      if (poll(fds, 2, -1) < 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[4096];
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          std::lock_guard<std::mutex> g(mu_);
          (i == 0 ? result_.out : result_.err).append(buf, static_cast<size_t>(n));
        } else {
          close(fds[i].fd);
          fds[i].fd = -1;
          --open_fds;
        }
      }
    }
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  bool killed_ = false;
  int status_ = 0;
  std::thread reader_;
  std::mutex mu_;
  ProcessResult result_;
};

// Kills the child when it runs longer than `timeout` (the result then has exit_code -1).
inline ProcessResult RunProcess(const std::string& path, const std::vector<std::string>& args,
                                const std::vector<std::string>& env, std::chrono::milliseconds timeout = kPatience) {
  Child child(path, args, env);
  return child.Wait(timeout);
}

}  // namespace bm::testing
