#include "platform/dos/host_dos.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string_view>
#include <utility>

#include "platform/codepage/cp437.h"
#include "platform/dos/host_names.h"
#include "platform/interrupt/break_state.h"

namespace tsfx::platform {
namespace {

// The code the default handler saw last; the run time's text files read it.
uint8_t last_critical_error_code = 0;

// Set when the host signals that a lease of this process is being broken
// (another program opens its file); the next DOS call answers it.
volatile std::sig_atomic_t lease_break_signalled = 0;

void OnLeaseBreak(int /*signal_number*/) { lease_break_signalled = 1; }

constexpr uint8_t kAccessMask = 0x07;
constexpr uint8_t kSharingMask = 0x70;

using attribute::kArchive;
using attribute::kDevice;
using attribute::kDirectory;
using attribute::kReadOnly;
using attribute::kVolume;

// A DOS transfer counts its bytes in CX.
constexpr size_t kMaxTransfer = 0xFFFF;
// The file pointer is 32 bits (DX:AX): a byte at or beyond 4 GiB cannot be
// addressed. A transfer that would reach such a byte fails with a seek error
// instead of coming back short or wrapping round to the file's start.
constexpr uint64_t kPointerLimit = uint64_t{1} << 32;

DosResult Ok(uint16_t ax, uint16_t dx = 0) { return {false, ax, dx}; }
DosResult Error(uint16_t code) { return {true, code, 0}; }

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// A DOS path taken apart: drive prefix dropped, components in code page 437.
struct DosPathParts {
  bool absolute = false;
  bool ends_with_separator = false;
  std::vector<std::string> components;
};

DosPathParts SplitDosPath(const std::string& path) {
  std::string_view rest(path);
  rest = rest.substr(0, rest.find('\0'));  // an ASCIIZ name ends at its NUL
  const auto first = rest.empty() ? 0 : static_cast<unsigned char>(rest[0]);
  if (rest.size() >= 2 && rest[1] == ':' &&
      ((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z'))) {
    rest.remove_prefix(2);
  }
  DosPathParts parts;
  parts.absolute = !rest.empty() && IsSeparator(rest.front());
  parts.ends_with_separator = !rest.empty() && IsSeparator(rest.back());
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = start;
    while (end < rest.size() && !IsSeparator(rest[end])) ++end;
    if (end > start) parts.components.emplace_back(rest.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string JoinHostPath(const std::string& base, const std::string& name) {
  if (base.empty()) return name;
  if (base.back() == '/') return base + name;
  return base + "/" + name;
}

bool IsDotName(const std::string& name) { return name == "." || name == ".."; }

}  // namespace

CriticalAction DefaultCriticalErrorHandler::OnCriticalError(uint8_t error_code) {
  last_critical_error_code = error_code;
  return CriticalAction::kFail;
}

uint8_t TakeLastCriticalErrorCode() {
  const uint8_t code = last_critical_error_code;
  last_critical_error_code = 0;
  return code;
}

uint16_t DosErrorFromErrno(int error_number) {
  switch (error_number) {
    case 0:
      return 0;
    case ENOENT:
      return dos_error::kFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return dos_error::kPathNotFound;
    case EMFILE:
    case ENFILE:
      return dos_error::kTooManyOpenFiles;
    case EBADF:
      return dos_error::kInvalidHandle;
    case EINVAL:
    case ENOSYS:
      return dos_error::kInvalidFunction;
    case EXDEV:
      return dos_error::kNotSameDevice;
    case EWOULDBLOCK:
      return dos_error::kSharingViolation;
    case ENOMEDIUM:
    case ENXIO:
    case ENODEV:
      return dos_error::kDriveNotReady;
    case EIO:
      return dos_error::kGeneralFailure;
    default:
      // EACCES, EPERM, EROFS, EISDIR, EEXIST, ENOTEMPTY, EBUSY, ETXTBSY, a
      // full directory (ENOSPC outside a write): DOS refuses all of them
      // with "access denied".
      return dos_error::kAccessDenied;
  }
}

std::optional<uint8_t> CriticalErrorFromErrno(int error_number) {
  switch (error_number) {
    case ENOMEDIUM:
    case ENXIO:
    case ENODEV:
      return critical_error::kDriveNotReady;
    case EIO:
      return critical_error::kGeneralFailure;
    default:
      return std::nullopt;
  }
}

struct HostDos::OpenFile {
  OpenFile(int descriptor, uint8_t access_code, std::string host_directory)
      : fd(descriptor), access(access_code), directory(std::move(host_directory)) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() { HostClose(fd); }

  const int fd;
  const uint8_t access;         // open_mode::kReadOnly, kWriteOnly or kReadWrite
  const std::string directory;  // the host directory, synced by a commit
  // 0 .. 2^32: a transfer may end exactly at the limit, where no further
  // byte can be reached.
  uint64_t position = 0;
  int handle_count = 1;  // DOS handles referring to this file
  // The host reports a failed write-back once per open file: after one
  // failed sync the data may be lost, so every later sync fails as well.
  bool sync_failed = false;

  // The file's identity, and its name in the cache.
  uint64_t device = 0;
  uint64_t inode = 0;
  uint32_t serial = 0;
  // Whether its bytes pass through the cache; the rest is the cache's
  // state of a file that does.
  bool cached = false;
  // Reads: where the previous one ended, how many in a row each continued
  // the one before, and the bytes [window_start, window_end) read ahead
  // into the file's blocks 0, 1, ... of the pool.
  uint64_t last_read_end = 0;
  uint32_t read_run = 0;
  uint32_t read_ahead = 1;  // blocks to read at the next load of the window
  uint64_t window_start = 0;
  uint64_t window_end = 0;
  bool window_held = false;  // the pool holds blocks of the file
  // The window's block the last read was served from: its bytes, the
  // file's bytes [block_start, block_end) they are, and the pool's
  // generation when it was found; the bytes are good while that stands.
  const uint8_t* block = nullptr;
  uint64_t block_start = 0;
  uint64_t block_end = 0;
  uint64_t block_generation = 0;
  // The lease this open holds (lease_state).
  uint16_t lease = lease_state::kNone;
  // Writes: where the previous one ended (none after a commit or a
  // truncation), and how many in a row each continued the one before.
  std::optional<uint64_t> last_write_end;
  uint32_t write_run = 0;
  // The gathered bytes [gather_start, gather_end), in a buffer of the pool.
  uint8_t* gather = nullptr;
  uint64_t gather_start = 0;
  uint64_t gather_end = 0;
  // The disk space reserved by this open.
  uint64_t reserved_start = 0;
  uint64_t reserved_end = 0;
  bool reservations_unsupported = false;
  // The step of the next reservation, halved when one does not fit; once
  // even kMinReserveStep failed, no more reservations are tried.
  uint64_t reserve_step = kReserveStep;
  bool reservations_exhausted = false;
  // A reservation failed: the host may have kept part of it beyond the
  // file's end, which the write-through that follows gives back.
  bool reservation_failed = false;
  // A failed write-back: for the next call on the file, and for every
  // commit and the close.
  std::optional<DosResult> pending_failure;
  std::optional<DosResult> write_back_failure;
};

HostDos::HostDos() : HostDos(HostCalls::Real()) {}

HostDos::HostDos(HostCalls& calls) : calls_(&calls) {
  // A write beyond the process's file-size limit (ulimit -f) raises SIGXFSZ,
  // which ends the program with files half written. Ignored, the write comes
  // back short, as on a full disk, and the engine reports it as such.
  std::signal(SIGXFSZ, SIG_IGN);
  // A lease being broken is signalled with SIGIO, whose default would end
  // the program: it only notes the break.
  struct sigaction on_break {};
  on_break.sa_handler = OnLeaseBreak;
  sigemptyset(&on_break.sa_mask);
  on_break.sa_flags = SA_RESTART;
  ::sigaction(SIGIO, &on_break, nullptr);
}

HostDos::~HostDos() {
  // The INT 24h hooks of the program may be gone by now.
  vector_ = &default_handler_;
  for (const std::shared_ptr<OpenFile>& file : handles_) {
    if (!file || !file->cached) continue;
    (void)Flush(*file);
    ReleaseReservation(*file, file->reservation_failed);
  }
}

// ---------------------------------------------------------------------------
// DOS services

template <typename Body>
DosResult HostDos::WithMemory(Body body) {
  // Names, directory listings and open files take the host's memory: where
  // it has none left (an address-space limit), the call fails as DOS fails
  // for want of memory, and no exception leaves the services.
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return Error(dos_error::kInsufficientMemory);
  }
}

DosResult HostDos::Create(const std::string& path, uint16_t attributes) {
  ExitIfBreakPending();
  AnswerLeaseBreaks();
  return WithMemory([&]() -> DosResult {
    if ((attributes & (kVolume | kDirectory)) != 0) {
      return Error(dos_error::kAccessDenied);
    }
    HostPath target;
    if (std::optional<DosResult> failed = Resolve(path, target)) return NoHandle(*failed);
    if (target.exists && (target.info.is_directory || target.info.read_only)) {
      return Error(dos_error::kAccessDenied);
    }
    const mode_t mode = (attributes & kReadOnly) != 0 ? 0444 : 0666;
    return NoHandle(
        OpenHostFile(target, open_mode::kReadWrite, /*exclusive=*/true, /*create=*/true, mode));
  });
}

DosResult HostDos::Open(const std::string& path, uint8_t mode) {
  ExitIfBreakPending();
  AnswerLeaseBreaks();
  return WithMemory([&]() -> DosResult {
    const auto access = static_cast<uint8_t>(mode & kAccessMask);
    const auto sharing = static_cast<uint8_t>(mode & kSharingMask);
    if (access > open_mode::kReadWrite || sharing > open_mode::kShareDenyNone) {
      return Error(dos_error::kInvalidAccessCode);
    }
    HostPath target;
    if (std::optional<DosResult> failed = ResolveExisting(path, target)) return *failed;
    if (target.info.is_directory) return Error(dos_error::kAccessDenied);
    if (access != open_mode::kReadOnly && target.info.read_only) {
      return Error(dos_error::kAccessDenied);
    }
    // Every sharing mode but "deny none" keeps other programs out.
    const bool exclusive = sharing != open_mode::kShareDenyNone;
    return NoHandle(OpenHostFile(target, access, exclusive, /*create=*/false, 0));
  });
}

DosResult HostDos::Close(uint16_t handle) {
  ExitIfBreakPending();
  AnswerLeaseBreaks();
  std::shared_ptr<OpenFile> file = FileOf(handle);
  if (!file) return Error(dos_error::kInvalidHandle);
  handles_[SlotOf(handle)].reset();
  std::optional<DosResult> failed = TakePendingFailure(*file);
  if (!failed && file->gather != nullptr) failed = Flush(*file);
  if (!failed) failed = file->write_back_failure;
  if (--file->handle_count > 0) {
    // Another handle keeps the file open: closing a duplicate is how a
    // program before DOS 3.30 committed a file and its directory entry.
    if (failed) return *failed;
    file->last_write_end.reset();
    HostOutcome synced = SyncToDisk(*file);
    if (!synced.ok()) return Failure(synced);
    return Ok(0);
  }
  if (file->cached) {
    ReleaseReservation(*file, file->reservation_failed);
    DropWindow(*file);
  }
  if (failed) return *failed;
  return Ok(0);
}

DosResult HostDos::Read(uint16_t handle, std::span<uint8_t> buffer) {
  ExitIfBreakPending();
  AnswerLeaseBreaks();
  OpenFile* const at_hand = FileAt(handle);
  if (at_hand == nullptr) return Error(dos_error::kInvalidHandle);
  if (std::optional<DosResult> failed = TakePendingFailure(*at_hand)) return *failed;
  if (at_hand->access == open_mode::kWriteOnly) return Error(dos_error::kAccessDenied);
  const size_t count = std::min(buffer.size(), kMaxTransfer);
  if (count == 0) return Ok(0);
  // The common read of a stream makes no host call, so nothing can close
  // the file meanwhile.
  if (at_hand->cached && ReadFromBlock(*at_hand, buffer.first(count))) {
    return Ok(static_cast<uint16_t>(count));
  }
  return ReadBeyondBlock(handle, buffer.first(count));
}

DosResult HostDos::ReadBeyondBlock(uint16_t handle, std::span<uint8_t> buffer) {
  // Held for the rest of the call: a critical-error handler may close the
  // handle while a host call waits for its answer.
  const std::shared_ptr<OpenFile> file = FileOf(handle);
  const size_t count = buffer.size();
  if (file->cached) {
    std::optional<DosResult> streamed = ReadCached(*file, buffer);
    if (streamed) return *streamed;
  }
  if (file->position + count > kPointerLimit) {
    // A short read here is the end of the file only if the file ends there.
    HostFileInfo info;
    HostOutcome stat = HostFstat(file->fd, info);
    if (!stat.ok()) return Failure(stat);
    if (static_cast<uint64_t>(info.size) > kPointerLimit) return Error(dos_error::kSeekError);
  }
  HostOutcome read = HostPread(file->fd, buffer, static_cast<off_t>(file->position));
  if (!read.ok()) return Failure(read);
  const auto bytes = static_cast<uint16_t>(read.value);  // at most count: one DOS transfer
  file->position += bytes;
  file->last_read_end = file->position;
  return Ok(bytes);
}

DosResult HostDos::Write(uint16_t handle, std::span<const uint8_t> data) {
  ExitIfBreakPending();
  AnswerLeaseBreaks();
  // Held for the whole call: a critical-error handler may close the handle
  // while a host call waits for its answer.
  const std::shared_ptr<OpenFile> file = FileOf(handle);
  if (!file) return Error(dos_error::kInvalidHandle);
  if (std::optional<DosResult> failed = TakePendingFailure(*file)) return *failed;
  if (file->access == open_mode::kReadOnly) return Error(dos_error::kAccessDenied);
  if (data.empty()) return Truncate(*file);
  const size_t count = std::min(data.size(), kMaxTransfer);
  if (file->position + count > kPointerLimit) return Error(dos_error::kSeekError);
  if (file->cached) return WriteCached(*file, data.first(count));
  HostOutcome written = HostPwrite(file->fd, data.first(count), static_cast<off_t>(file->position));
  if (written.error == ENOSPC || written.error == EFBIG || written.error == EDQUOT) {
    return Ok(0);  // a full disk: nothing more fits, which is no error
  }
  if (!written.ok()) return Failure(written);
  const auto bytes = static_cast<uint16_t>(written.value);  // at most count: one DOS transfer
  file->position += bytes;
  return Ok(bytes);
}

DosResult HostDos::Delete(const std::string& path) {
  ExitIfBreakPending();
  AnswerLeaseBreaks();
  return WithMemory([&]() -> DosResult {
    HostPath target;
    if (std::optional<DosResult> failed = ResolveExisting(path, target)) return *failed;
    if (target.info.is_directory || target.info.read_only || HostIsLocked(target.path)) {
      return Error(dos_error::kAccessDenied);
    }
    HostOutcome removed = HostUnlink(target.path);
    if (!removed.ok()) return Failure(removed);
    return Ok(0);
  });
}

DosResult HostDos::Seek(uint16_t handle, uint8_t origin, int32_t offset) {
  ExitIfBreakPending();
  AnswerLeaseBreaks();
  OpenFile* const file = FileAt(handle);
  if (!file) return Error(dos_error::kInvalidHandle);
  if (std::optional<DosResult> failed = TakePendingFailure(*file)) return *failed;
  int64_t base = 0;
  switch (origin) {
    case seek_origin::kStart:
      break;
    case seek_origin::kCurrent:
      base = static_cast<int64_t>(file->position);  // at most 2^32
      break;
    case seek_origin::kEnd: {
      HostFileInfo info;
      HostOutcome stat = HostFstat(file->fd, info);
      if (!stat.ok()) return Failure(stat);
      base = info.size;
      // Gathered bytes may reach beyond what the host holds.
      if (file->gather != nullptr) base = std::max(base, static_cast<int64_t>(file->gather_end));
      break;
    }
    default:
      return Error(dos_error::kInvalidFunction);
  }
  // DOS's pointer is unsigned: a move before the start wraps around, as it
  // did. A position at or beyond 4 GiB (the end of a larger file) cannot be
  // held, and is refused rather than cut to 32 bits.
  const int64_t target = base + offset;
  if (target >= static_cast<int64_t>(kPointerLimit)) return Error(dos_error::kSeekError);
  const auto pointer = static_cast<uint32_t>(target);
  file->position = pointer;
  return Ok(static_cast<uint16_t>(pointer & 0xFFFF), static_cast<uint16_t>(pointer >> 16));
}

DosResult HostDos::GetAttributes(const std::string& path) {
  ExitIfBreakPending();
  AnswerLeaseBreaks();
  return WithMemory([&]() -> DosResult {
    HostPath target;
    if (std::optional<DosResult> failed = ResolveExisting(path, target)) return *failed;
    if (target.info.is_directory) return Ok(kDirectory);
    // A device or a pipe: DOS marked its character devices with 40h.
    if (!target.info.is_regular) return Ok(kDevice);
    return Ok(static_cast<uint16_t>(kArchive | (target.info.read_only ? kReadOnly : 0)));
  });
}

DosResult HostDos::GetFileStamp(const std::string& path, FileStamp& stamp) {
  ExitIfBreakPending();
  AnswerLeaseBreaks();
  return WithMemory([&]() -> DosResult {
    HostPath target;
    if (std::optional<DosResult> failed = ResolveExisting(path, target)) return *failed;
    stamp = target.info.stamp;
    return Ok(0);
  });
}

DosResult HostDos::Duplicate(uint16_t handle) {
  ExitIfBreakPending();
  AnswerLeaseBreaks();
  std::shared_ptr<OpenFile> file = FileOf(handle);
  if (!file) return Error(dos_error::kInvalidHandle);
  if (std::optional<DosResult> failed = TakePendingFailure(*file)) return *failed;
  const std::optional<size_t> slot = FreeSlot();
  if (!slot) return Error(dos_error::kTooManyOpenFiles);
  ++file->handle_count;
  handles_[*slot] = std::move(file);
  return Ok(HandleOf(*slot));
}

DosResult HostDos::Rename(const std::string& from, const std::string& to) {
  ExitIfBreakPending();
  AnswerLeaseBreaks();
  return WithMemory([&]() -> DosResult {
    HostPath source;
    if (std::optional<DosResult> failed = Resolve(from, source)) return *failed;
    if (!source.exists) return Error(dos_error::kFileNotFound);
    HostPath target;
    if (std::optional<DosResult> failed = Resolve(to, target)) return *failed;
    if (target.exists || HostIsLocked(source.path)) return Error(dos_error::kAccessDenied);
    HostOutcome renamed = HostRenameNoReplace(source.path, target.path);
    if (!renamed.ok()) return Failure(renamed);
    return Ok(0);
  });
}

DosResult HostDos::Commit(uint16_t handle) {
  ExitIfBreakPending();
  AnswerLeaseBreaks();
  std::shared_ptr<OpenFile> file = FileOf(handle);
  if (!file) return Error(dos_error::kInvalidHandle);
  if (std::optional<DosResult> failed = TakePendingFailure(*file)) return *failed;
  if (std::optional<DosResult> failed = Flush(*file)) return *failed;
  if (file->write_back_failure) return *file->write_back_failure;
  file->last_write_end.reset();
  HostOutcome synced = SyncToDisk(*file);
  if (!synced.ok()) return Failure(synced);
  return Ok(0);
}

DosResult HostDos::SetHandleCount(uint16_t count) {
  ExitIfBreakPending();
  AnswerLeaseBreaks();
  return WithMemory([&]() -> DosResult {
    const auto free_handles = std::count(handles_.begin(), handles_.end(), nullptr);
    if (free_handles < count) return Error(dos_error::kTooManyOpenFiles);
    // The host's limit: as many descriptors as asked are taken, and given
    // back at once.
    std::vector<int> taken;
    HostOutcome outcome;
    while (taken.size() < count) {
      outcome = RunHost([&] { return calls_->TakeDescriptor(); });
      if (!outcome.ok()) break;
      taken.push_back(static_cast<int>(outcome.value));
    }
    for (const int fd : taken) HostClose(fd);
    if (taken.size() == count) return Ok(0);
    if (outcome.error == EMFILE || outcome.error == ENFILE) {
      return Error(dos_error::kTooManyOpenFiles);
    }
    return Failure(outcome);
  });
}

DosResult HostDos::TakeLease(uint16_t handle) {
  ExitIfBreakPending();
  AnswerLeaseBreaks();
  const std::shared_ptr<OpenFile> file = FileOf(handle);
  if (!file) return Error(dos_error::kInvalidHandle);
  if (file->lease == lease_state::kHeld) return Ok(1);
  HostOutcome leased = RunHost([&] { return calls_->SetLease(file->fd, F_WRLCK); });
  if (leased.answer) return *leased.answer;
  if (leased.ok()) {
    file->lease = lease_state::kHeld;
    return Ok(1);
  }
  // Another descriptor of the file is open, in this program or another.
  if (leased.error == EAGAIN || leased.error == EBUSY) return Error(dos_error::kSharingViolation);
  // No lease here: a file system without leases (EINVAL, ENOLCK), a file of
  // another owner without the right to lease it (EACCES, EPERM).
  return Ok(0);
}

DosResult HostDos::GetLeaseState(uint16_t handle) {
  ExitIfBreakPending();
  AnswerLeaseBreaks();
  const std::shared_ptr<OpenFile> file = FileOf(handle);
  if (!file) return Error(dos_error::kInvalidHandle);
  // Asked of the host even without a signal: a signal may have gone to a
  // handler other than ours.
  CheckLease(*file);
  return Ok(file->lease);
}

DosResult HostDos::GetFileAccess(const std::string& path, FileAccess& access) {
  ExitIfBreakPending();
  AnswerLeaseBreaks();
  return WithMemory([&]() -> DosResult {
    HostPath target;
    if (std::optional<DosResult> failed = ResolveExisting(path, target)) return *failed;
    access = target.info.access;
    return Ok(0);
  });
}

DosResult HostDos::SetFileAccess(const std::string& path, const FileAccess& access) {
  ExitIfBreakPending();
  AnswerLeaseBreaks();
  return WithMemory([&]() -> DosResult {
    HostPath target;
    if (std::optional<DosResult> failed = ResolveExisting(path, target)) return *failed;
    if (!target.info.is_regular) return Error(dos_error::kAccessDenied);
    const bool owner_given = HostTakeOwner(target.path, access);
    // A file left with this program's owner stays readable and writable to
    // it, whatever the mode it takes: the rest of the run must open it.
    auto mode = static_cast<mode_t>(access.mode & 0777);
    if (!owner_given) mode |= S_IRUSR | S_IWUSR;
    HostOutcome changed = RunHost([&] { return calls_->ChangeMode(target.path.c_str(), mode); });
    // A file system that keeps no modes of its own (FAT, say) leaves the
    // file as it is: nothing could be given, which is no failure.
    if (changed.error == EPERM || changed.error == EOPNOTSUPP) return Ok(0);
    if (!changed.ok()) return Failure(changed);
    return Ok(owner_given ? 1 : 0);
  });
}

DosTime HostDos::GetTime() {
  ExitIfBreakPending();
  AnswerLeaseBreaks();
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  ::localtime_r(&now.tv_sec, &local);
  DosTime time;
  time.hours = static_cast<uint8_t>(local.tm_hour);
  time.minutes = static_cast<uint8_t>(local.tm_min);
  time.seconds = static_cast<uint8_t>(std::min(local.tm_sec, 59));  // no leap second in DOS
  time.hundredths = static_cast<uint8_t>(now.tv_nsec / 10'000'000);
  return time;
}

DosVersion HostDos::GetVersion() {
  ExitIfBreakPending();
  AnswerLeaseBreaks();
  return DosVersion{5, 0};
}

CriticalErrorHandler* HostDos::GetCriticalErrorVector() {
  ExitIfBreakPending();
  AnswerLeaseBreaks();
  return vector_;
}

void HostDos::SetCriticalErrorVector(CriticalErrorHandler* handler) {
  ExitIfBreakPending();
  AnswerLeaseBreaks();
  vector_ = handler;
}

uint8_t HostDos::TakeCriticalErrorCode() { return TakeLastCriticalErrorCode(); }

void HostDos::AnswerLeaseBreaks() {
  if (lease_break_signalled == 0) return;
  lease_break_signalled = 0;
  for (const std::shared_ptr<OpenFile>& file : handles_) {
    if (file && file->lease == lease_state::kHeld) CheckLease(*file);
  }
}

void HostDos::CheckLease(OpenFile& file) {
  if (file.lease != lease_state::kHeld) return;
  // While a break is under way the host reports the type the lease is to
  // become; a lease the host already took away reads as none.
  if (calls_->GetLease(file.fd) == F_WRLCK) return;
  (void)calls_->SetLease(file.fd, F_UNLCK);
  file.lease = lease_state::kBroken;
}

// ---------------------------------------------------------------------------
// The cache

namespace {
constexpr size_t kBlockSize = BlockCache::kBlockSize;

uint32_t BlockOf(uint64_t offset) { return static_cast<uint32_t>(offset / kBlockSize); }
}  // namespace

std::optional<DosResult> HostDos::TakePendingFailure(OpenFile& file) {
  if (!file.pending_failure) return std::nullopt;
  return std::exchange(file.pending_failure, std::nullopt);
}

void HostDos::DropWindow(OpenFile& file) {
  if (file.window_held) cache_.DropFile(file.serial);
  file.window_held = false;
  file.window_start = file.window_end = 0;
  file.block = nullptr;
}

bool HostDos::GatheredOverlaps(const OpenFile& file, uint64_t from, uint64_t to) {
  return file.gather != nullptr && from < file.gather_end && file.gather_start < to;
}

bool HostDos::ReadFromBlock(OpenFile& file, std::span<uint8_t> buffer) {
  // Only a read of a stream found the block, and whatever ended the stream
  // since, or touched the window (a write into it, another read elsewhere),
  // dropped it. No gathered byte lies in the window: a write into it drops
  // the window, and a load hands over what the window would cover.
  const uint64_t position = file.position;
  if (file.block == nullptr || file.block_generation != cache_.generation() ||
      position != file.last_read_end || position < file.block_start ||
      position + buffer.size() > file.block_end) {
    return false;
  }
  std::memcpy(buffer.data(), file.block + (position - file.block_start), buffer.size());
  ++file.read_run;
  file.position = file.last_read_end = position + buffer.size();
  return true;
}

std::optional<DosResult> HostDos::ReadCached(OpenFile& file, std::span<uint8_t> buffer) {
  const uint64_t position = file.position;
  if (position == file.last_read_end) {
    ++file.read_run;
  } else {
    file.read_run = 0;
    file.read_ahead = 1;
    DropWindow(file);
  }
  // What this read may see of the gathered bytes goes to the host first.
  if (GatheredOverlaps(file, position, position + buffer.size())) {
    if (std::optional<DosResult> failed = Flush(file)) return failed;
  }
  // Outside a stream, and at the edge of the file pointer, a read is one
  // host call.
  if (file.read_run < kStreamLength || position + buffer.size() > kPointerLimit) {
    return std::nullopt;
  }
  size_t copied = 0;
  while (copied < buffer.size()) {
    const uint64_t at = position + copied;
    const uint8_t* block = nullptr;
    if (file.window_start <= at && at < file.window_end) {
      block = cache_.Find(file.serial, BlockOf(at - file.window_start));
    }
    if (block == nullptr) {
      HostOutcome loaded = LoadWindow(file, at);
      if (!loaded.ok()) return Failure(loaded);
      if (file.window_end <= at) break;  // the end of the file
      block = cache_.Find(file.serial, 0);
    }
    const uint64_t offset = at - file.window_start;
    const size_t within = offset % kBlockSize;
    const size_t length = static_cast<size_t>(
        std::min<uint64_t>({kBlockSize - within, buffer.size() - copied, file.window_end - at}));
    std::memcpy(buffer.data() + copied, block + within, length);
    copied += length;
    file.block = block;
    file.block_start = at - within;
    file.block_end = std::min(file.block_start + kBlockSize, file.window_end);
    file.block_generation = cache_.generation();
  }
  file.position += copied;
  file.last_read_end = file.position;
  return Ok(static_cast<uint16_t>(copied));  // at most one DOS transfer
}

HostDos::HostOutcome HostDos::LoadWindow(OpenFile& file, uint64_t start) {
  DropWindow(file);
  file.read_ahead = std::min(file.read_ahead * 2, kMaxReadAhead);
  const uint64_t end = std::min(start + file.read_ahead * kBlockSize, kPointerLimit);
  const auto count = static_cast<uint32_t>((end - start + kBlockSize - 1) / kBlockSize);
  if (GatheredOverlaps(file, start, end)) {
    if (std::optional<DosResult> failed = Flush(file)) {
      HostOutcome outcome;
      outcome.answer = failed;
      return outcome;
    }
  }
  std::array<uint8_t*, kMaxReadAhead> blocks{};
  for (uint32_t i = 0; i < count; ++i) blocks[i] = cache_.Claim(file.serial, i);
  file.window_held = true;
  const auto wanted = static_cast<size_t>(end - start);
  std::array<iovec, kMaxReadAhead> vectors{};
  size_t got = 0;
  while (got < wanted) {
    // The part still to read, from the block and offset where it stands.
    const size_t first = got / kBlockSize;
    size_t vector_count = 0;
    for (size_t i = first; i < count; ++i) {
      const size_t skip = i == first ? got % kBlockSize : 0;
      const size_t length = std::min(kBlockSize, wanted - i * kBlockSize) - skip;
      vectors[vector_count++] = iovec{blocks[i] + skip, length};
    }
    const auto offset = static_cast<off_t>(start + got);
    HostOutcome read = RunHost([&] {
      return calls_->ReadAt(file.fd, {vectors.data(), vector_count}, offset);
    });
    if (!read.ok()) {
      DropWindow(file);
      return read;
    }
    if (read.value == 0) break;
    got += static_cast<size_t>(read.value);
  }
  file.window_start = start;
  file.window_end = start + got;
  return HostOutcome{};
}

DosResult HostDos::WriteCached(OpenFile& file, std::span<const uint8_t> data) {
  const uint64_t position = file.position;
  const uint64_t end = position + data.size();
  file.write_run = file.last_write_end == position ? file.write_run + 1 : 0;
  file.last_write_end.reset();
  if (position < file.window_end && file.window_start < end) DropWindow(file);
  const bool joins = file.gather != nullptr && file.gather_start <= position &&
                     position <= file.gather_end &&
                     end - file.gather_start <= BlockCache::kGatherSize;
  bool gather = (joins || file.write_run >= kStreamLength) && Reserve(file, position, data.size());
  if (file.gather != nullptr && !(gather && joins)) {
    if (std::optional<DosResult> failed = Flush(file)) return *failed;
  }
  if (gather && file.gather == nullptr) {
    file.gather = cache_.TakeGatherBuffer();
    file.gather_start = file.gather_end = position;
    gather = file.gather != nullptr;
  }
  size_t written = data.size();
  if (gather) {
    std::memcpy(file.gather + (position - file.gather_start), data.data(), data.size());
    file.gather_end = std::max(file.gather_end, end);
  } else {
    HostOutcome outcome = HostPwrite(file.fd, data, static_cast<off_t>(position));
    if (outcome.error == ENOSPC || outcome.error == EFBIG || outcome.error == EDQUOT) {
      outcome = HostOutcome{};  // a full disk: nothing more fits, which is no error
    }
    if (!outcome.ok()) return Failure(outcome);
    written = static_cast<size_t>(outcome.value);
    // A reservation that failed on a nearly full disk may have kept what it
    // got beyond the file's end, starving every other file: nothing is
    // gathered now (it was written before this write), so all that lies
    // beyond the end is given back.
    if (file.reservation_failed) {
      file.reservation_failed = false;
      ReleaseReservation(file, /*always=*/true);
    }
  }
  file.position += written;
  file.last_write_end = file.position;
  return Ok(static_cast<uint16_t>(written));  // at most one DOS transfer
}

DosResult HostDos::Truncate(OpenFile& file) {
  if (std::optional<DosResult> failed = Flush(file)) return *failed;
  HostOutcome truncated = HostTruncate(file.fd, static_cast<off_t>(file.position));
  if (!truncated.ok()) return Failure(truncated);
  // The cut also frees the space reserved beyond it.
  DropWindow(file);
  file.reserved_end = std::min(file.reserved_end, file.position);
  file.reserved_start = std::min(file.reserved_start, file.reserved_end);
  file.last_write_end.reset();
  return Ok(0);
}

bool HostDos::Reserve(OpenFile& file, uint64_t position, size_t count) {
  const uint64_t end = position + count;
  if (file.reserved_start <= position && end <= file.reserved_end) return true;
  if (file.reservations_unsupported || file.reservations_exhausted) return false;
  // The kernel cuts a write short at the process's file-size limit, which a
  // reservation does not see: such a write goes to the host at once.
  const uint64_t limit = std::min(kPointerLimit, calls_->FileSizeLimit());
  if (end > limit) return false;
  const bool extends = file.reserved_start <= position && position <= file.reserved_end &&
                       file.reserved_start < file.reserved_end;
  const uint64_t from = extends ? file.reserved_end : position;
  const uint64_t to = std::min(limit, std::max(end, from + file.reserve_step));
  int result = 0;
  do {
    result = calls_->Reserve(file.fd, static_cast<off_t>(from), static_cast<off_t>(to - from));
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    if (errno == EOPNOTSUPP || errno == ENOSYS) {
      file.reservations_unsupported = true;
      return false;
    }
    // It did not fit. The write goes to the host at once, which gives back
    // what this reservation kept; a later one asks for half as much, and
    // once the smallest step failed, none is tried again.
    file.reservation_failed = true;
    if (file.reserve_step <= kMinReserveStep) {
      file.reservations_exhausted = true;
    } else {
      file.reserve_step = std::max(kMinReserveStep, file.reserve_step / 2);
    }
    return false;
  }
  if (!extends) file.reserved_start = from;
  file.reserved_end = to;
  return true;
}

void HostDos::ReleaseReservation(OpenFile& file, bool always) {
  if (file.reserved_end == 0 && !always) return;
  file.reserved_start = file.reserved_end = 0;
  // Truncating to the length the host holds frees what lies beyond it. The
  // file itself is unchanged, so a failure here costs only the space.
  HostFileInfo info;
  if (!HostFstat(file.fd, info).ok()) return;
  (void)calls_->Truncate(file.fd, info.size);
}

std::optional<DosResult> HostDos::Flush(OpenFile& file) {
  if (file.gather == nullptr) return std::nullopt;
  // Taken off the file first, so that an INT 24h handler closing the file
  // meanwhile finds nothing more to write.
  uint8_t* const buffer = std::exchange(file.gather, nullptr);
  const std::span<const uint8_t> bytes(buffer, file.gather_end - file.gather_start);
  HostOutcome written = HostPwriteAll(file.fd, bytes, static_cast<off_t>(file.gather_start));
  cache_.ReturnGatherBuffer(buffer);
  if (written.ok()) {
    (void)calls_->StartWriteBack(file.fd, static_cast<off_t>(file.gather_start),
                                 static_cast<off_t>(bytes.size()));
    return std::nullopt;
  }
  const DosResult failed = Failure(written);
  if (!failed.carry) return std::nullopt;  // "ignore": the bytes are given up
  file.write_back_failure = failed;
  return failed;
}

void HostDos::HandOver(OpenFile& file) {
  if (std::optional<DosResult> failed = Flush(file)) file.pending_failure = failed;
}

bool HostDos::HandOverFile(uint64_t device, uint64_t inode) {
  bool any = false;
  for (const std::shared_ptr<OpenFile>& file : handles_) {
    if (!file || file->gather == nullptr || file->device != device || file->inode != inode) {
      continue;
    }
    HandOver(*file);
    any = true;
  }
  return any;
}

void HostDos::Uncache(OpenFile& file) {
  HandOver(file);
  ReleaseReservation(file);
  DropWindow(file);
  file.cached = false;
}

// ---------------------------------------------------------------------------
// Names and handles

std::optional<DosResult> HostDos::Resolve(const std::string& dos_path, HostPath& out) {
  if (std::optional<DosResult> failed = ResolveEntry(dos_path, out)) return failed;
  if (out.exists && cache_.gather_buffers_in_use() > 0 &&
      HandOverFile(out.info.stamp.device, out.info.stamp.inode)) {
    HostOutcome stat = HostStat(out.path, out.info);
    if (stat.answer) return stat.answer;
    out.exists = stat.ok();
  }
  return std::nullopt;
}

std::optional<DosResult> HostDos::ResolveExisting(const std::string& dos_path, HostPath& out) {
  if (std::optional<DosResult> failed = Resolve(dos_path, out)) return NoHandle(*failed);
  if (!out.exists) return Error(dos_error::kFileNotFound);
  return std::nullopt;
}

std::optional<DosResult> HostDos::ResolveEntry(const std::string& dos_path, HostPath& out) {
  const DosPathParts parts = SplitDosPath(dos_path);
  if (parts.components.empty() || parts.ends_with_separator) {
    const bool nothing_named = parts.components.empty() && !parts.absolute;
    return Error(nothing_named ? dos_error::kFileNotFound : dos_error::kPathNotFound);
  }
  std::string base = parts.absolute ? "/" : "";

  // Each directory: the exact name if it is a directory, else a directory
  // whose name matches whatever its case.
  for (size_t i = 0; i + 1 < parts.components.size(); ++i) {
    const std::string& name = parts.components[i];
    const std::string exact = JoinHostPath(base, HostNameOf(name));
    HostFileInfo info;
    HostOutcome stat = HostStat(exact, info);
    if (stat.answer) return stat.answer;
    if (stat.ok() && info.is_directory) {
      base = exact;
      continue;
    }
    std::optional<std::string> found;
    int matches = 0;
    if (!IsDotName(name)) {
      if (std::optional<DosResult> failed = FindEntry(base, name, true, found, matches)) {
        return failed;
      }
    }
    if (!found) return Error(dos_error::kPathNotFound);
    if (matches > 1) return Error(dos_error::kAmbiguousName);
    base = JoinHostPath(base, *found);
  }

  // The last name: the exact entry, else one matching whatever its case, else
  // a new name in upper case.
  const std::string& name = parts.components.back();
  out.directory = base.empty() ? "." : base;
  out.path = JoinHostPath(base, HostNameOf(name));
  HostOutcome stat = HostStat(out.path, out.info);
  if (stat.answer) return stat.answer;
  out.exists = stat.ok();
  if (IsDotName(name)) return std::nullopt;
  // Even beside an exact match, another entry matching whatever its case
  // makes the name ambiguous: once the exact one is renamed or deleted, the
  // name would find the other.
  std::optional<std::string> found;
  int matches = 0;
  if (std::optional<DosResult> failed = FindEntry(base, name, false, found, matches)) {
    return failed;
  }
  if (matches > 1) return Error(dos_error::kAmbiguousName);
  if (out.exists) return std::nullopt;
  if (found) {
    out.path = JoinHostPath(base, *found);
    stat = HostStat(out.path, out.info);
    if (stat.answer) return stat.answer;
    out.exists = stat.ok();
    if (out.exists) return std::nullopt;
  }
  out.path = JoinHostPath(base, HostNameOf(Cp437ToUpper(name)));
  return std::nullopt;
}

std::optional<DosResult> HostDos::FindEntry(const std::string& directory, const std::string& name,
                                            bool want_directory, std::optional<std::string>& found,
                                            int& matches) {
  found.reset();
  matches = 0;
  std::vector<std::string> entries;
  HostOutcome listed = HostListDirectory(directory.empty() ? "." : directory, entries);
  if (listed.answer) return listed.answer;
  if (!listed.ok()) return std::nullopt;  // an unreadable directory matches nothing
  const std::string wanted = Cp437ToUpper(name);
  for (const std::string& entry : entries) {
    if (IsDotName(entry)) continue;
    const std::optional<std::string> dos_name = DosNameOf(entry);
    if (!dos_name || Cp437ToUpper(*dos_name) != wanted) continue;
    if (want_directory) {
      HostFileInfo info;
      HostOutcome stat = HostStat(JoinHostPath(directory, entry), info);
      if (stat.answer) return stat.answer;
      if (!stat.ok() || !info.is_directory) continue;
    }
    ++matches;
    // Of several names differing only in case, the smallest is named, so
    // that the same entry is found on every call.
    if (!found || entry < *found) found = entry;
  }
  return std::nullopt;
}

std::optional<size_t> HostDos::FreeSlot() const {
  for (size_t i = 0; i < handles_.size(); ++i) {
    if (!handles_[i]) return i;
  }
  return std::nullopt;
}

uint16_t HostDos::HandleOf(size_t slot) {
  // A slot is below kHandleCount, so its handle fits DOS's 16-bit handle.
  return static_cast<uint16_t>(kFirstHandle + slot);
}

size_t HostDos::SlotOf(uint16_t handle) { return size_t{handle} - kFirstHandle; }

HostDos::OpenFile* HostDos::FileAt(uint16_t handle) const {
  if (handle < kFirstHandle || handle >= kFirstHandle + kHandleCount) return nullptr;
  return handles_[SlotOf(handle)].get();
}

std::shared_ptr<HostDos::OpenFile> HostDos::FileOf(uint16_t handle) const {
  if (handle < kFirstHandle || handle >= kFirstHandle + kHandleCount) return nullptr;
  return handles_[SlotOf(handle)];
}

DosResult HostDos::OpenHostFile(const HostPath& target, uint8_t access, bool exclusive, bool create,
                                mode_t create_mode) {
  const std::optional<size_t> slot = FreeSlot();
  if (!slot) return Error(dos_error::kTooManyOpenFiles);
  int flags = access == open_mode::kReadOnly    ? O_RDONLY
              : access == open_mode::kWriteOnly ? O_WRONLY
                                                : O_RDWR;
  if (create) flags |= O_CREAT;
  HostOutcome opened = HostOpen(target.path, flags, create_mode);
  if (!opened.ok()) return Failure(opened);
  std::shared_ptr<OpenFile> file;
  try {
    file = std::make_shared<OpenFile>(static_cast<int>(opened.value), access, target.directory);
  } catch (const std::bad_alloc&) {
    // No memory for the handle's record: the descriptor goes back at once.
    HostClose(static_cast<int>(opened.value));
    throw;
  }

  HostFileInfo info;
  HostOutcome stat = HostFstat(file->fd, info);
  if (!stat.ok()) return Failure(stat);
  if (info.is_directory) return Error(dos_error::kAccessDenied);

  // A non-shared open holds the lock while it is open; a shared one only
  // checks that no one else holds it.
  HostOutcome locked = HostLock(file->fd, exclusive ? LOCK_EX : LOCK_SH);
  if (locked.answer) return *locked.answer;
  if (locked.error == EWOULDBLOCK) return Error(dos_error::kSharingViolation);
  // Any other error: the file system has no locks, as DOS without SHARE.
  if (!exclusive && locked.ok()) (void)HostLock(file->fd, LOCK_UN);
  // Programs that lock with POSIX record locks (fcntl, lockf) do not see a
  // flock: a non-shared open also holds a record lock on the whole file, of
  // the open file description, which conflicts with theirs both ways.
  if (exclusive) {
    HostOutcome recorded = HostRecordLock(file->fd, access != open_mode::kReadOnly);
    if (recorded.answer) return *recorded.answer;
    if (recorded.error == EAGAIN || recorded.error == EACCES) {
      return Error(dos_error::kSharingViolation);
    }
  }

  if (create && info.is_regular && info.size > 0) {
    HostOutcome truncated = HostTruncate(file->fd, 0);
    if (!truncated.ok()) return Failure(truncated);
    info.size = 0;
  }

  // A file this program opens twice is read and written directly by both
  // opens, so that each sees the other's writes.
  file->device = info.stamp.device;
  file->inode = info.stamp.inode;
  file->serial = next_serial_++;
  bool alone = true;
  for (const std::shared_ptr<OpenFile>& other : handles_) {
    if (!other || other->device != file->device || other->inode != file->inode) continue;
    alone = false;
    if (other->cached) Uncache(*other);
  }
  // Without the memory of the cache (an address-space limit), every file is
  // read and written directly.
  file->cached = exclusive && alone && info.is_regular && cache_.Prepare();
  handles_[*slot] = std::move(file);
  return Ok(HandleOf(*slot));
}

DosResult HostDos::NoHandle(const DosResult& result) {
  // A critical error answered "ignore" gives no handle to work with.
  if (!result.carry && result.ax < kFirstHandle) return Error(dos_error::kFailOnInt24);
  return result;
}

DosResult HostDos::Failure(const HostOutcome& outcome) {
  if (outcome.answer) return *outcome.answer;
  return Error(DosErrorFromErrno(outcome.error));
}

// ---------------------------------------------------------------------------
// Host calls: the only place that calls the host for files.

template <typename Call>
HostDos::HostOutcome HostDos::RunHost(Call call) {
  const auto answered = [](const DosResult& answer) {
    HostOutcome outcome;
    outcome.answer = answer;
    return outcome;
  };
  int retries = 0;
  for (;;) {
    errno = 0;
    const int64_t value = call();
    if (value >= 0) {
      HostOutcome outcome;
      outcome.value = value;
      return outcome;
    }
    const int error = errno;
    if (error == EINTR) continue;
    const std::optional<uint8_t> code = CriticalErrorFromErrno(error);
    if (!code) {
      HostOutcome outcome;
      outcome.error = error;
      return outcome;
    }
    const CriticalAction action =
        vector_ != nullptr ? vector_->OnCriticalError(*code) : CriticalAction::kFail;
    switch (action) {
      case CriticalAction::kRetry:
        if (retries++ < kMaxCriticalRetries) continue;
        return answered(Error(dos_error::kFailOnInt24));
      case CriticalAction::kIgnore:
        return answered(Ok(0));
      case CriticalAction::kAbort:
        // The call fails and the program ends like a break: after the engine
        // operation in progress, never with a database changed halfway.
        RequestAbort(kCriticalAbortExitCode);
        break;
      case CriticalAction::kFail:
        break;
    }
    return answered(Error(dos_error::kFailOnInt24));
  }
}

namespace {
int64_t Nanoseconds(const statx_timestamp& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

template <typename Info>
void FillInfo(const struct statx& st, Info& info) {
  info.is_directory = S_ISDIR(st.stx_mode);
  info.is_regular = S_ISREG(st.stx_mode);
  constexpr uint64_t kUnchangeable = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
  info.read_only = (st.stx_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 ||
                   (st.stx_attributes & st.stx_attributes_mask & kUnchangeable) != 0;
  info.size = static_cast<off_t>(st.stx_size);
  info.stamp.device = makedev(st.stx_dev_major, st.stx_dev_minor);
  info.stamp.inode = st.stx_ino;
  info.stamp.size = st.stx_size;
  info.stamp.modified_ns = Nanoseconds(st.stx_mtime);
  info.stamp.changed_ns = Nanoseconds(st.stx_ctime);
  info.access.mode = st.stx_mode & 0777u;
  info.access.owner = st.stx_uid;
  info.access.group = st.stx_gid;
}
}  // namespace

HostDos::HostOutcome HostDos::HostStat(const std::string& path, HostFileInfo& info) {
  struct statx st {};
  HostOutcome outcome = RunHost([&] { return calls_->Status(AT_FDCWD, path.c_str(), 0, st); });
  if (outcome.ok()) FillInfo(st, info);
  return outcome;
}

HostDos::HostOutcome HostDos::HostFstat(int fd, HostFileInfo& info) {
  struct statx st {};
  HostOutcome outcome = RunHost([&] { return calls_->Status(fd, "", AT_EMPTY_PATH, st); });
  if (outcome.ok()) FillInfo(st, info);
  return outcome;
}

HostDos::HostOutcome HostDos::HostListDirectory(const std::string& directory,
                                                std::vector<std::string>& names) {
  return RunHost([&]() -> int {
    names.clear();
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) return -1;
    int error = 0;
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        error = errno;
        break;
      }
      names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    errno = error;
    return error == 0 ? 0 : -1;
  });
}

HostDos::HostOutcome HostDos::HostOpen(const std::string& path, int flags, mode_t mode) {
  HostOutcome outcome = RunHost(
      [&] { return ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode); });
  if (outcome.ok()) {
    const int fd = static_cast<int>(outcome.value);
    const int status = ::fcntl(fd, F_GETFL);
    if (status >= 0) ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  }
  return outcome;
}

void HostDos::HostClose(int fd) {
  if (fd >= 0) ::close(fd);
}

HostDos::HostOutcome HostDos::HostPread(int fd, std::span<uint8_t> buffer, off_t offset) {
  const iovec vector{buffer.data(), buffer.size()};
  return RunHost([&] { return calls_->ReadAt(fd, {&vector, 1}, offset); });
}

HostDos::HostOutcome HostDos::HostPwrite(int fd, std::span<const uint8_t> data, off_t offset) {
  const iovec vector{const_cast<uint8_t*>(data.data()), data.size()};
  return RunHost([&] { return calls_->WriteAt(fd, {&vector, 1}, offset); });
}

HostDos::HostOutcome HostDos::HostPwriteAll(int fd, std::span<const uint8_t> data, off_t offset) {
  HostOutcome outcome;
  size_t done = 0;
  while (done < data.size()) {
    outcome = HostPwrite(fd, data.subspan(done), offset + static_cast<off_t>(done));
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

HostDos::HostOutcome HostDos::HostTruncate(int fd, off_t length) {
  return RunHost([&] { return calls_->Truncate(fd, length); });
}

HostDos::HostOutcome HostDos::SyncToDisk(OpenFile& file) {
  HostOutcome synced =
      file.sync_failed ? RunHost([] { return errno = EIO, -1; }) : HostSync(file.fd);
  if (!synced.ok()) {
    file.sync_failed = true;
    return synced;
  }
  return HostSyncDirectory(file.directory);
}

HostDos::HostOutcome HostDos::HostSync(int fd) {
  return RunHost([&] {
    const int result = calls_->Sync(fd);
    // A pipe or device, or a file on a read-only file system: nothing to write.
    if (result != 0 && (errno == EINVAL || errno == EROFS)) return 0;
    return result;
  });
}

HostDos::HostOutcome HostDos::HostSyncDirectory(const std::string& directory) {
  return RunHost([&] {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A directory this program may not read holds no entry it could commit.
    if (fd < 0) return (errno == EACCES || errno == EPERM) ? 0 : -1;
    int result = calls_->Sync(fd);
    if (result != 0 && (errno == EINVAL || errno == EROFS)) result = 0;
    const int error = errno;
    ::close(fd);
    errno = error;
    return result;
  });
}

HostDos::HostOutcome HostDos::HostLock(int fd, int operation) {
  return RunHost([&] { return ::flock(fd, operation | LOCK_NB); });
}

HostDos::HostOutcome HostDos::HostRecordLock(int fd, bool for_writing) {
  return RunHost([&] {
    struct flock whole {};
    whole.l_type = for_writing ? F_WRLCK : F_RDLCK;
    whole.l_whence = SEEK_SET;  // l_start 0, l_len 0: the whole file, however long
    return ::fcntl(fd, F_OFD_SETLK, &whole);
  });
}

bool HostDos::HostIsLocked(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  // An open that would wait meets another program's lease: it has the file
  // open, as good as locked.
  if (fd < 0) return errno == EWOULDBLOCK;
  bool locked = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  if (!locked) {
    // A record lock of any kind, held by any other open of the file.
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    locked = ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  }
  ::close(fd);  // also drops the probe's own lock
  return locked;
}

HostDos::HostOutcome HostDos::HostRenameNoReplace(const std::string& from, const std::string& to) {
  return RunHost([&] {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      return 0;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return -1;
    // No non-replacing rename here: a hard link refuses an existing target
    // just the same. Where there are no hard links either, a plain rename
    // after a last look for the target.
    if (::link(from.c_str(), to.c_str()) != 0) {
      if (errno != EPERM && errno != EOPNOTSUPP) return -1;
      struct stat existing;
      if (::lstat(to.c_str(), &existing) == 0) return errno = EEXIST, -1;
      return ::rename(from.c_str(), to.c_str());
    }
    if (::unlink(from.c_str()) != 0) {
      const int error = errno;
      ::unlink(to.c_str());
      errno = error;
      return -1;
    }
    return 0;
  });
}

HostDos::HostOutcome HostDos::HostUnlink(const std::string& path) {
  return RunHost([&] { return ::unlink(path.c_str()); });
}

bool HostDos::HostTakeOwner(const std::string& path, const FileAccess& access) {
  const auto owner = static_cast<uid_t>(access.owner);
  const auto group = static_cast<gid_t>(access.group);
  if (RunHost([&] { return calls_->ChangeOwner(path.c_str(), owner, group); }).ok()) return true;
  // Without the right to give a file away, the group may still be one of
  // this program's own.
  (void)RunHost([&] { return calls_->ChangeOwner(path.c_str(), static_cast<uid_t>(-1), group); });
  return false;
}

}  // namespace tsfx::platform
