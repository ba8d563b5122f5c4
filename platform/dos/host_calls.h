// Every call the DOS services make of the host: the positioned transfers,
// the space reservation, truncation and sync that move a file's bytes
// between this program and the host's kernel; the calls on names (status,
// open, rename, link, unlink, the listing of a directory) and on open
// descriptors (close, locks of both kinds); and the calls on what DOS never
// had: leases, owners and modes, and the count of descriptors still to be
// had.
//
// HostDos makes every host call through one HostCalls object. The default
// implementation is the real POSIX calls; a caller that needs to see or
// shape what reaches the kernel (a disk that fills at a chosen byte, a
// write-back that fails) overrides only the call it changes and passes the
// others on to the base class. Each call answers as its POSIX counterpart:
// a value of 0 or more, or -1 with errno set. Calls are retried on EINTR and
// their errors mapped by the caller, never here.
#ifndef TSFX_PLATFORM_DOS_HOST_CALLS_H_
#define TSFX_PLATFORM_DOS_HOST_CALLS_H_

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

struct flock;

namespace tsfx::platform {

class HostCalls {
 public:
  virtual ~HostCalls() = default;

  // preadv (pread for one buffer): reads into buffers at offset. Value:
  // the bytes read, 0 at the end.
  virtual ssize_t ReadAt(int fd, std::span<const iovec> buffers, off_t offset);
  // pwritev (pwrite for one buffer): writes data at offset. Value: the
  // bytes written, possibly fewer.
  virtual ssize_t WriteAt(int fd, std::span<const iovec> data, off_t offset);
  // fallocate with FALLOC_FL_KEEP_SIZE: allocates the disk space of
  // [offset, offset + length) without changing the file's size, so that a
  // later write there cannot find the disk full.
  virtual int Reserve(int fd, off_t offset, off_t length);
  // ftruncate: sets the file's length (and gives back reserved space beyond it).
  virtual int Truncate(int fd, off_t length);
  // fsync of a file or directory descriptor.
  virtual int Sync(int fd);
  // sync_file_range with SYNC_FILE_RANGE_WRITE: starts the write-back of
  // [offset, offset + length) to the disk without waiting for it, so that a
  // later Sync finds most of a long stream of writes on the disk already.
  // Advisory: whatever it meets, the Sync that follows reports.
  virtual int StartWriteBack(int fd, off_t offset, off_t length);
  // The process's file-size limit (RLIMIT_FSIZE) in bytes; UINT64_MAX when
  // there is none. A write reaching beyond it is cut short by the kernel.
  virtual uint64_t FileSizeLimit();

  // statx with the basic fields and the attributes (immutable, append-only)
  // of path, relative to dirfd, with flags (AT_EMPTY_PATH: dirfd itself).
  virtual int Status(int dirfd, const char* path, int flags, struct statx& status);
  // fcntl F_SETLEASE (F_WRLCK, F_RDLCK or F_UNLCK) and F_GETLEASE (value:
  // the lease type, or the type it is being broken to).
  virtual int SetLease(int fd, int type);
  virtual int GetLease(int fd);
  // chown and chmod of a path (-1 keeps an owner or group as it is).
  virtual int ChangeOwner(const char* path, uid_t owner, gid_t group);
  virtual int ChangeMode(const char* path, mode_t mode);
  // Takes one descriptor (of the root directory, opened for no access), to
  // learn how many more this process may still open; value: the descriptor.
  virtual int TakeDescriptor();

  // open (with O_CLOEXEC added) and close.
  virtual int Open(const char* path, int flags, mode_t mode);
  virtual int Close(int fd);
  // fcntl F_GETFL then F_SETFL without O_NONBLOCK.
  virtual int MakeBlocking(int fd);
  // flock of the whole file (operation: LOCK_SH, LOCK_EX or LOCK_UN, with
  // LOCK_NB where the caller wants no wait).
  virtual int Lock(int fd, int operation);
  // fcntl with an open-file-description record lock: F_OFD_SETLK or
  // F_OFD_GETLK (lock then describes the conflicting lock, or F_UNLCK).
  virtual int RecordLock(int fd, int command, struct flock& lock);
  // renameat2 of paths relative to the current directory (flags 0: rename).
  virtual int Rename(const char* from, const char* to, unsigned int flags);
  virtual int Link(const char* from, const char* to);
  virtual int Unlink(const char* path);
  // opendir, readdir and closedir: the names of a directory's entries, "."
  // and ".." among them.
  virtual int ListDirectory(const char* path, std::vector<std::string>& names);

  // The real calls, shared by every HostDos that is given no other.
  static HostCalls& Real();
};

}  // namespace tsfx::platform

#endif  // TSFX_PLATFORM_DOS_HOST_CALLS_H_
