#include "platform/dos/host_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

namespace tsfx::platform {

std::optional<DosResult> HostFile::TakeLocks(bool exclusive) {
  HostCalls& calls = host_->calls();
  HostOutcome locked =
      host_->Run([&] { return calls.Lock(fd_, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB); });
  if (locked.answer) return locked.answer;
  if (locked.error == EWOULDBLOCK) return DosError(dos_error::kSharingViolation);
  // Any other error: the file system has no locks, as DOS without SHARE.
  if (!exclusive) {
    if (locked.ok()) (void)host_->Run([&] { return calls.Lock(fd_, LOCK_UN | LOCK_NB); });
    return std::nullopt;
  }
  // Programs that lock with POSIX record locks (fcntl, lockf) do not see a
  // flock: a non-shared open also holds a record lock on the whole file, of
  // the open file description, which conflicts with theirs both ways: a
  // write lock when the handle may write, a read lock otherwise.
  struct flock whole {};
  whole.l_type = access_ != open_mode::kReadOnly ? F_WRLCK : F_RDLCK;
  whole.l_whence = SEEK_SET;  // l_start 0, l_len 0: the whole file, however long
  HostOutcome recorded = host_->Run([&] { return calls.RecordLock(fd_, F_OFD_SETLK, whole); });
  if (recorded.answer) return recorded.answer;
  if (recorded.error == EAGAIN || recorded.error == EACCES) {
    return DosError(dos_error::kSharingViolation);
  }
  return std::nullopt;
}

DosResult HostFile::ReadDirect(std::span<uint8_t> buffer) {
  if (position + buffer.size() > kPointerLimit) {
    // A short read here is the end of the file only if the file ends there.
    HostFileInfo info;
    HostOutcome stat = host_->Fstat(fd_, info);
    if (!stat.ok()) return stat.Failure();
    if (static_cast<uint64_t>(info.size) > kPointerLimit) return DosError(dos_error::kSeekError);
  }
  const iovec vector{buffer.data(), buffer.size()};
  const auto offset = static_cast<off_t>(position);
  HostOutcome read = host_->Run([&] { return host_->calls().ReadAt(fd_, {&vector, 1}, offset); });
  if (!read.ok()) return read.Failure();
  const auto bytes = static_cast<uint16_t>(read.value);  // at most one DOS transfer
  position += bytes;
  stream.reads.end = position;
  return DosOk(bytes);
}

HostOutcome HostFile::WriteDirect(std::span<const uint8_t> data) {
  HostOutcome written = Write(data, position);
  if (written.error == ENOSPC || written.error == EFBIG || written.error == EDQUOT) {
    written = HostOutcome{};  // a full disk: nothing more fits, which is no error
  }
  if (written.ok()) position += static_cast<uint64_t>(written.value);
  return written;
}

HostOutcome HostFile::Write(std::span<const uint8_t> data, uint64_t offset) {
  const iovec vector{const_cast<uint8_t*>(data.data()), data.size()};
  const auto at = static_cast<off_t>(offset);
  return host_->Run([&] { return host_->calls().WriteAt(fd_, {&vector, 1}, at); });
}

HostOutcome HostFile::WriteAll(std::span<const uint8_t> data, uint64_t offset) {
  HostOutcome outcome;
  size_t done = 0;
  while (done < data.size()) {
    outcome = Write(data.subspan(done), offset + done);
    if (!outcome.ok()) return outcome;
    if (outcome.value == 0) {
      outcome.error = ENOSPC;
      return outcome;
    }
    done += static_cast<size_t>(outcome.value);
  }
  outcome.value = static_cast<int64_t>(done);
  return outcome;
}

HostOutcome HostFile::Truncate(uint64_t length) {
  return host_->Run([&] { return host_->calls().Truncate(fd_, static_cast<off_t>(length)); });
}

HostOutcome HostFile::SyncToDisk() {
  HostCalls& calls = host_->calls();
  HostOutcome synced = host_->Run([&] {
    if (sync_failed_) return errno = EIO, -1;
    const int result = calls.Sync(fd_);
    // A pipe or device, or a file on a read-only file system: nothing to write.
    if (result != 0 && (errno == EINVAL || errno == EROFS)) return 0;
    return result;
  });
  if (!synced.ok()) {
    sync_failed_ = true;
    return synced;
  }
  return host_->Run([&] {
    const int fd = calls.Open(directory_.c_str(), O_RDONLY | O_DIRECTORY, 0);
    // A directory this program may not read holds no entry it could commit.
    if (fd < 0) return (errno == EACCES || errno == EPERM) ? 0 : -1;
    int result = calls.Sync(fd);
    if (result != 0 && (errno == EINVAL || errno == EROFS)) result = 0;
    const int error = errno;
    (void)calls.Close(fd);
    errno = error;
    return result;
  });
}

DosResult HostFile::TakeLease() {
  if (lease_ == lease_state::kHeld) return DosOk(1);
  HostOutcome leased = host_->Run([&] { return host_->calls().SetLease(fd_, F_WRLCK); });
  if (leased.answer) return *leased.answer;
  if (leased.ok()) {
    lease_ = lease_state::kHeld;
    return DosOk(1);
  }
  // Another descriptor of the file is open, in this program or another.
  if (leased.error == EAGAIN || leased.error == EBUSY) {
    return DosError(dos_error::kSharingViolation);
  }
  // No lease here: a file system without leases (EINVAL, ENOLCK), a file of
  // another owner without the right to lease it (EACCES, EPERM).
  return DosOk(0);
}

void HostFile::CheckLease() {
  if (lease_ != lease_state::kHeld) return;
  // While a break is under way the host reports the type the lease is to
  // become; a lease the host already took away reads as none.
  if (host_->calls().GetLease(fd_) == F_WRLCK) return;
  (void)host_->calls().SetLease(fd_, F_UNLCK);
  lease_ = lease_state::kBroken;
}

HostOutcome OpenDescriptor(HostRunner& host, const std::string& path, int flags, mode_t mode) {
  HostCalls& calls = host.calls();
  HostOutcome outcome =
      host.Run([&] { return calls.Open(path.c_str(), flags | O_NOCTTY | O_NONBLOCK, mode); });
  if (outcome.ok()) (void)calls.MakeBlocking(static_cast<int>(outcome.value));
  return outcome;
}

HostOutcome ProbeLocked(HostRunner& host, const std::string& path, bool& locked) {
  HostCalls& calls = host.calls();
  locked = false;
  return host.Run([&] {
    const int fd = calls.Open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK, 0);
    // An open that would wait meets another program's lease: it has the
    // file open, as good as locked. Any other failure tells nothing.
    if (fd < 0) {
      locked = errno == EWOULDBLOCK;
      return (errno == EWOULDBLOCK || !CriticalErrorFromErrno(errno)) ? 0 : -1;
    }
    locked = calls.Lock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (!locked) {
      // A record lock of any kind, held by any other open of the file.
      struct flock probe {};
      probe.l_type = F_WRLCK;
      probe.l_whence = SEEK_SET;
      locked = calls.RecordLock(fd, F_OFD_GETLK, probe) == 0 && probe.l_type != F_UNLCK;
    }
    (void)calls.Close(fd);  // also drops the probe's own lock
    return 0;
  });
}

HostOutcome RenameNoReplace(HostRunner& host, const std::string& from, const std::string& to) {
  HostCalls& calls = host.calls();
  return host.Run([&] {
    if (calls.Rename(from.c_str(), to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return -1;
    // No non-replacing rename here: a hard link refuses an existing target
    // just the same. Where there are no hard links either, a plain rename
    // after a last look for the target.
    if (calls.Link(from.c_str(), to.c_str()) != 0) {
      if (errno != EPERM && errno != EOPNOTSUPP) return -1;
      struct statx existing {};
      if (calls.Status(AT_FDCWD, to.c_str(), AT_SYMLINK_NOFOLLOW, existing) == 0) {
        return errno = EEXIST, -1;
      }
      return calls.Rename(from.c_str(), to.c_str(), 0);
    }
    if (calls.Unlink(from.c_str()) != 0) {
      const int error = errno;
      (void)calls.Unlink(to.c_str());
      errno = error;
      return -1;
    }
    return 0;
  });
}

}  // namespace tsfx::platform
