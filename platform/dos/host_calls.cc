#include "platform/dos/host_calls.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>

namespace tsfx::platform {

ssize_t HostCalls::ReadAt(int fd, std::span<const iovec> buffers, off_t offset) {
  return ::preadv(fd, buffers.data(), static_cast<int>(buffers.size()), offset);
}

ssize_t HostCalls::WriteAt(int fd, std::span<const iovec> data, off_t offset) {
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

HostCalls& HostCalls::Real() {
  static HostCalls real;
  return real;
}

}  // namespace tsfx::platform
