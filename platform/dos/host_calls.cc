/*
 * Passes requests on to Linux system calls and hands back their answers, leaving errno for the
 * caller to read at once. The methods keep no state between calls, so one shared object can serve
 * callers that bring none of their own. A descriptor opened here is the caller's to close.
 */
#include "platform/dos/host_calls.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace tsfx::platform {

// One buffer goes by pread or pwrite, which spare the kernel taking in a
// vector; more by preadv or pwritev.
ssize_t HostCalls::ReadAt(int fd, std::span<const iovec> buffers, off_t offset) {
  if (buffers.size() == 1) return ::pread(fd, buffers[0].iov_base, buffers[0].iov_len, offset);
  // An empty span comes this way too, with a count of 0; a count above IOV_MAX fails with EINVAL.
  return ::preadv(fd, buffers.data(), static_cast<int>(buffers.size()), offset);
}

ssize_t HostCalls::WriteAt(int fd, std::span<const iovec> data, off_t offset) {
  if (data.size() == 1) return ::pwrite(fd, data[0].iov_base, data[0].iov_len, offset);
  return ::pwritev(fd, data.data(), static_cast<int>(data.size()), offset);
}

int HostCalls::Reserve(int fd, off_t offset, off_t length) {
  return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, offset, length);
}

int HostCalls::Truncate(int fd, off_t length) { return ::ftruncate(fd, length); }

int HostCalls::Sync(int fd) { return ::fsync(fd); }

int HostCalls::StartWriteBack(int fd, off_t offset, off_t length) {
  // Only SYNC_FILE_RANGE_WRITE: the waiting forms would take a write-back
  // error as seen, and the fsync of the commit must still report it.
  return ::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
}

uint64_t HostCalls::FileSizeLimit() {
  rlimit limit{};
  // A failed query counts as no limit, so the caller needs no error path.
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return UINT64_MAX;
  }
  return limit.rlim_cur;
}

int HostCalls::Status(int dirfd, const char* path, int flags, struct statx& status) {
  return ::statx(dirfd, path, flags, STATX_BASIC_STATS, &status);
}

int HostCalls::SetLease(int fd, int type) { return ::fcntl(fd, F_SETLEASE, type); }

int HostCalls::GetLease(int fd) { return ::fcntl(fd, F_GETLEASE); }

int HostCalls::ChangeOwner(const char* path, uid_t owner, gid_t group) {
  return ::chown(path, owner, group);
}

int HostCalls::ChangeMode(const char* path, mode_t mode) { return ::chmod(path, mode); }

int HostCalls::TakeDescriptor() { return ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC); }

int HostCalls::Open(const char* path, int flags, mode_t mode) {
  return ::open(path, flags | O_CLOEXEC, mode);
}

int HostCalls::Close(int fd) { return ::close(fd); }

int HostCalls::MakeBlocking(int fd) {
  const int status = ::fcntl(fd, F_GETFL);
  if (status < 0) return status;
  // F_SETFL replaces all the flags it can change, so those just read go back with it; passing 0
  // would also clear O_APPEND, for one.
  return ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
}

int HostCalls::Lock(int fd, int operation) { return ::flock(fd, operation); }

int HostCalls::RecordLock(int fd, int command, struct flock& lock) {
  return ::fcntl(fd, command, &lock);
}

int HostCalls::Rename(const char* from, const char* to, unsigned int flags) {
  // Plain rename replaces an existing target. Flags such as RENAME_NOREPLACE need renameat2, which
  // some file systems refuse with EINVAL.
  if (flags == 0) return ::rename(from, to);
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, flags);
}

int HostCalls::Link(const char* from, const char* to) { return ::link(from, to); }

int HostCalls::Unlink(const char* path) { return ::unlink(path); }

int HostCalls::ListDirectory(const char* path, std::vector<std::string>& names) {
  names.clear();
  DIR* dir = ::opendir(path);
  if (dir == nullptr) return -1;
  int error = 0;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared on each round because storing a name may change it.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      error = errno;
      break;
    }
    names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  // closedir may have changed errno, so the listing's own error is put back. After a failure
  // midway, names keeps the entries read so far.
  errno = error;
  return error == 0 ? 0 : -1;
}

HostCalls& HostCalls::Real() {
  static HostCalls real;
  return real;
}

}  // namespace tsfx::platform
