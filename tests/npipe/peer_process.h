// Runs tests/npipe/pipe_peer as the user nobody (65534) through setpriv, for
// the tests of who may use a pipe. Such tests skip unless the test runs as
// root and setpriv is installed.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace bm::testing {

inline std::string SetprivPath() {
  for (const char* p : {"/usr/bin/setpriv", "/bin/setpriv", "/usr/sbin/setpriv", "/sbin/setpriv"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

// Why another user cannot be had here, or empty when it can.
inline std::string OtherUserUnavailable() {
  if (::geteuid() != 0) return "needs root to run a client as another user";
  if (SetprivPath().empty()) return "setpriv is not installed";
  return "";
}

// A running pipe_peer whose standard output is read back.
class PeerProcess {
 public:
  // Starts `pipe_peer <mode> <name>` as nobody.
  PeerProcess(const std::string& mode, const std::string& name) {
    std::string peer = std::string(BM_BINARY_DIR) + "/tests/npipe/pipe_peer";
    std::vector<std::string> args = {SetprivPath(), "--reuid=65534", "--regid=65534", "--clear-groups",
                                     peer,          mode,            name};
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~PeerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // Waits for the process to end and returns what it printed.
  std::string Finish() {
    std::string out;
    char buf[256];
    for (;;) {
      ssize_t n = ::read(out_, buf, sizeof(buf));
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    if (pid_ > 0) {
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    return out;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

}  // namespace bm::testing
