// A file of the host opened by the DOS services: its descriptor, the
// position DOS keeps for its handles, its locks, its lease and its sync to
// disk; and the host calls on names that open, probe, rename or remove one.
//
// The position is kept here, as DOS's file table kept it, so a seek costs no
// host call. Duplicated handles share one HostFile, and with it the position
// and the lock. A file whose bytes pass through the cache keeps the cache's
// state of it in stream (stream_cache.h).
#ifndef TSFX_PLATFORM_DOS_HOST_FILE_H_
#define TSFX_PLATFORM_DOS_HOST_FILE_H_

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "platform/dos/dos_services.h"
#include "platform/dos/host_runner.h"
#include "platform/dos/stream_cache.h"

namespace tsfx::platform {

// A DOS transfer counts its bytes in CX.
inline constexpr size_t kMaxTransfer = 0xFFFF;
// The file pointer is 32 bits (DX:AX): a byte at or beyond 4 GiB cannot be
// addressed. A transfer that would reach such a byte fails with a seek error
// instead of coming back short or wrapping round to the file's start.
inline constexpr uint64_t kPointerLimit = uint64_t{1} << 32;

class HostFile {
 public:
  // Takes the descriptor, which the destructor closes.
  HostFile(HostRunner& host, int fd, uint8_t access, std::string directory)
      : host_(&host), fd_(fd), access_(access), directory_(std::move(directory)) {}
  HostFile(const HostFile&) = delete;
  HostFile& operator=(const HostFile&) = delete;
  ~HostFile() { host_->Close(fd_); }

  int fd() const { return fd_; }
  uint8_t access() const { return access_; }  // open_mode::kReadOnly, kWriteOnly or kReadWrite
  // The file's identity on the host.
  uint64_t device() const { return device_; }
  uint64_t inode() const { return inode_; }
  bool Is(uint64_t device, uint64_t inode) const { return device_ == device && inode_ == inode; }
  void set_identity(const FileStamp& stamp) {
    device_ = stamp.device;
    inode_ = stamp.inode;
  }

  // Takes the locks of an open: a non-shared one holds a whole-file flock
  // and record lock while it is open; a shared one only checks that no one
  // else holds the flock. Fails with 32 when another open holds one.
  std::optional<DosResult> TakeLocks(bool exclusive);
  // Reads at the position and moves it on, where the stream of reads then
  // continues; a read that could reach beyond 4 GiB of a larger file fails
  // with 25.
  DosResult ReadDirect(std::span<uint8_t> buffer);
  // Writes at the position and moves it on. Value: the bytes written; a
  // full disk (or the file-size limit) is no error: the count comes back
  // short.
  HostOutcome WriteDirect(std::span<const uint8_t> data);
  HostOutcome Write(std::span<const uint8_t> data, uint64_t offset);
  // Writes all of data, as many host writes as it takes; a write that
  // writes nothing is a full disk.
  HostOutcome WriteAll(std::span<const uint8_t> data, uint64_t offset);
  HostOutcome Truncate(uint64_t length);
  // Syncs the file and then its directory; once a sync of the file failed,
  // every later one fails too.
  HostOutcome SyncToDisk();
  // Asks for a write lease (see HostDos), and lets it go once another open
  // is breaking it.
  DosResult TakeLease();
  void CheckLease();
  uint16_t lease() const { return lease_; }

  // 0 .. 2^32: a transfer may end exactly at the limit, where no further
  // byte can be reached.
  uint64_t position = 0;
  int handle_count = 1;  // DOS handles referring to this file
  FileStream stream;     // the cache's state of the file

 private:
  HostRunner* host_;
  const int fd_;
  const uint8_t access_;
  const std::string directory_;  // the host directory, synced by a commit
  // The host reports a failed write-back once per open file: after one
  // failed sync the data may be lost, so every later sync fails as well.
  bool sync_failed_ = false;
  uint16_t lease_ = lease_state::kNone;
  uint64_t device_ = 0;
  uint64_t inode_ = 0;
};

// Opens path with flags, non-blocking and then made blocking, so that a FIFO
// or device never hangs the open. Value: the descriptor.
HostOutcome OpenDescriptor(HostRunner& host, const std::string& path, int flags, mode_t mode);
// Whether another open holds a lock of either kind on the file (or a lease,
// which makes a non-blocking open fail), tested on a fresh descriptor.
HostOutcome ProbeLocked(HostRunner& host, const std::string& path, bool& locked);
// A rename that never replaces an existing target.
HostOutcome RenameNoReplace(HostRunner& host, const std::string& from, const std::string& to);

}  // namespace tsfx::platform

#endif  // TSFX_PLATFORM_DOS_HOST_FILE_H_
