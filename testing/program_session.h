// A built program run as a user or a script runs it: with arguments, a
// locale, an address-space limit, its screen on a real pseudo-terminal, a
// pipe, a file or /dev/full, and its standard error apart (a pipe) or on the
// same terminal as the screen. Everything the screen and standard error get
// is kept, byte for byte.
//
// Every wait is bounded: a program that stops answering is killed and its
// run reported as not ended (exit code -1), so a test fails instead of
// hanging; a program ended by a signal reports minus the signal (and
// end_signal() names it).
#ifndef TSFX_TESTING_PROGRAM_SESSION_H_
#define TSFX_TESTING_PROGRAM_SESSION_H_

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tsfx::testing {

struct SessionSetUp {
  enum class Screen { kTerminal, kPipe, kDevFull };
  std::string binary{};
  std::vector<std::string> args{};
  std::string dir = ".";
  Screen screen = Screen::kPipe;
  bool stderr_on_screen = false;  // terminal only: standard error is the same terminal
  std::string lang = "C.UTF-8";   // LANG; LC_ALL and LC_CTYPE are unset
  rlim_t address_space = 0;       // RLIMIT_AS in bytes; 0: as the test has it
  std::string stdin_path{};       // pipes only: standard input opened from this path
  std::chrono::milliseconds timeout = std::chrono::seconds(60);  // for the whole run
  bool standard_handles_only = false;   // the program starts with 0, 1 and 2 alone, as from a shell
  std::function<void()> before_exec{};  // runs in the child just before the program starts
};

class ProgramSession {
 public:
  explicit ProgramSession(const SessionSetUp& setup) {
    int err_pipe[2] = {-1, -1};
    if (!setup.stderr_on_screen && pipe(err_pipe) != 0) std::abort();
    if (setup.screen == SessionSetUp::Screen::kTerminal) {
      winsize size{};
      size.ws_row = 25;
      size.ws_col = 80;
      pid_ = forkpty(&input_fd_, nullptr, nullptr, &size);
      if (pid_ == 0) {
        if (!setup.stderr_on_screen) dup2(err_pipe[1], 2);
        Exec(setup, err_pipe);
      }
      output_fd_ = input_fd_;
    } else {
      int to_child[2];
      int from_child[2];
      if (pipe(to_child) != 0 || pipe(from_child) != 0) std::abort();
      pid_ = fork();
      if (pid_ == 0) {
        dup2(to_child[0], 0);
        if (!setup.stdin_path.empty()) dup2(open(setup.stdin_path.c_str(), O_RDONLY), 0);
        if (setup.screen == SessionSetUp::Screen::kDevFull) {
          const int full = open("/dev/full", O_WRONLY);
          dup2(full, 1);
        } else {
          dup2(from_child[1], 1);
        }
        dup2(err_pipe[1], 2);
        for (const int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) close(fd);
        Exec(setup, err_pipe);
      }
      close(to_child[0]);
      close(from_child[1]);
      input_fd_ = to_child[1];
      output_fd_ = from_child[0];
    }
    if (pid_ < 0) std::abort();
    if (err_pipe[1] >= 0) close(err_pipe[1]);
    error_fd_ = err_pipe[0];
    deadline_ = std::chrono::steady_clock::now() + setup.timeout;
  }

  ~ProgramSession() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (output_fd_ >= 0) close(output_fd_);
    if (input_fd_ >= 0 && input_fd_ != output_fd_) close(input_fd_);
    if (error_fd_ >= 0) close(error_fd_);
  }
  ProgramSession(const ProgramSession&) = delete;
  ProgramSession& operator=(const ProgramSession&) = delete;

  // False when the program did not take every key (its input is closed).
  bool Type(std::string_view keys) {
    while (!keys.empty()) {
      const ssize_t n = write(input_fd_, keys.data(), keys.size());
      if (n <= 0) return false;
      keys.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Ends the input (pipes only).
  void CloseInput() {
    close(input_fd_);
    input_fd_ = -1;
  }

  // Closes the reading end of the screen, as `| head` does (pipes only).
  void CloseScreen() {
    close(output_fd_);
    output_fd_ = -1;
  }

  void Signal(int signal_number) { kill(pid_, signal_number); }

  // Reads until the screen shows text; false when the time is up or the
  // program ended first.
  bool WaitFor(std::string_view text) {
    while (screen_.find(text) == std::string::npos) {
      if (!ReadSome(true)) return false;
    }
    return true;
  }

  // Reads the screen and standard error to their ends; the exit code.
  int Finish() {
    while (ReadSome(false)) {
    }
    const int exit_code = Wait();
    while (ReadSome(false)) {
    }
    return exit_code;
  }

  // Waits for the program's end without reading what it shows; the exit
  // code as Finish gives it.
  int Wait() {
    while (std::chrono::steady_clock::now() < deadline_) {
      if (Reaped()) return exit_code_;
      usleep(10000);
    }
    return -1;
  }

  const std::string& screen() const { return screen_; }
  const std::string& errors() const { return errors_; }

  // Once Finish or Wait saw the program end: the signal that ended it, 0
  // when it exited.
  int end_signal() const { return end_signal_; }
  // "exit code N", "signal N" or "still running", for messages.
  std::string HowItEnded() const {
    if (pid_ > 0) return "still running";
    if (end_signal_ != 0) return "signal " + std::to_string(end_signal_);
    return "exit code " + std::to_string(exit_code_);
  }

 private:
  // True once the program has ended; how it ended is kept.
  bool Reaped() {
    if (pid_ <= 0) return reaped_;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = -1;
    reaped_ = true;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    end_signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return true;
  }

  [[noreturn]] static void Exec(const SessionSetUp& setup, const int err_pipe[2]) {
    if (err_pipe[0] >= 0) close(err_pipe[0]);
    if (err_pipe[1] >= 0 && err_pipe[1] != 2) close(err_pipe[1]);
    if (setup.standard_handles_only) close_range(3, ~0U, 0);
    if (chdir(setup.dir.c_str()) != 0) _exit(126);
    setenv("LANG", setup.lang.c_str(), 1);
    unsetenv("LC_ALL");
    unsetenv("LC_CTYPE");
    if (setup.address_space > 0) {
      const rlimit limit{setup.address_space, setup.address_space};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(125);
    }
    if (setup.before_exec) setup.before_exec();
    std::vector<char*> argv{const_cast<char*>(setup.binary.c_str())};
    for (const std::string& a : setup.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }

  // One read of what is there on the screen or standard error; false when
  // both are at their end (or, waiting for the screen, the screen is), or
  // when the time is up.
  bool ReadSome(bool for_screen) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline_ - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0 || (output_fd_ < 0 && error_fd_ < 0)) return false;
    pollfd fds[2] = {{output_fd_, POLLIN, 0}, {error_fd_, POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(left)) <= 0) return false;
    char buffer[65536];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      int& fd = i == 0 ? output_fd_ : error_fd_;
      if (n <= 0) {  // the end, or EIO on the terminal once the program is gone
        if (fd != input_fd_) close(fd);
        fd = -1;
        continue;
      }
      (i == 0 ? screen_ : errors_).append(buffer, static_cast<size_t>(n));
    }
    return !(for_screen && output_fd_ < 0);
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int exit_code_ = -1;
  int end_signal_ = 0;
  int input_fd_ = -1;
  int output_fd_ = -1;
  int error_fd_ = -1;
  std::chrono::steady_clock::time_point deadline_;
  std::string screen_;
  std::string errors_;
};

}  // namespace tsfx::testing

#endif  // TSFX_TESTING_PROGRAM_SESSION_H_
