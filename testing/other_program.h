// Another program beside the one under test: a child process that takes a
// lock on a file, or changes it, and keeps what it did while the test looks.
#ifndef TSFX_TESTING_OTHER_PROGRAM_H_
#define TSFX_TESTING_OTHER_PROGRAM_H_

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace tsfx::testing {

// Runs `hold` in a child that keeps what it did (its open files and locks)
// until `check` has run in the parent; then the child ends. False when the
// child could not be started or `hold` reported failure.
inline bool WhileAnotherProgram(const std::function<bool()>& hold,
                                const std::function<void()>& check) {
  int ready[2];
  int done[2];
  if (::pipe(ready) != 0) return false;
  if (::pipe(done) != 0) return false;
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const char answer = hold() ? 'y' : 'n';
    (void)!::write(ready[1], &answer, 1);
    char c;
    (void)!::read(done[0], &c, 1);
    ::_exit(0);
  }
  char answer = 0;
  const bool held = ::read(ready[0], &answer, 1) == 1 && answer == 'y';
  if (held) check();
  (void)!::write(done[1], "x", 1);
  ::waitpid(pid, nullptr, 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
  return held;
}

// A POSIX record lock (fcntl) on the first bytes of a file, as a program
// that locks records takes it; the file stays open while the process lives.
inline bool HoldRecordLock(const char* path, int type) {
  const int fd = ::open(path, type == F_WRLCK ? O_RDWR : O_RDONLY);
  struct flock lock {};
  lock.l_type = static_cast<short>(type);  // F_RDLCK or F_WRLCK, as flock's field holds it
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 10;
  return fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0;
}

// A whole-file flock, shared or exclusive; the file stays open.
inline bool HoldFlock(const char* path, int operation) {
  const int fd = ::open(path, O_RDONLY);
  return fd >= 0 && ::flock(fd, operation | LOCK_NB) == 0;
}

}  // namespace tsfx::testing

#endif  // TSFX_TESTING_OTHER_PROGRAM_H_
