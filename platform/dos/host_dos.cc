#include "platform/dos/host_dos.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <new>
#include <utility>
#include <vector>

#include "platform/dos/host_file.h"
#include "platform/dos/host_path.h"
#include "platform/dos/host_runner.h"
#include "platform/dos/stream_cache.h"
#include "platform/interrupt/break_state.h"

namespace tsfx::platform {
namespace {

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

DosResult Ok(uint16_t ax, uint16_t dx = 0) { return DosOk(ax, dx); }
DosResult Error(uint16_t code) { return DosError(code); }

// The handle of a slot of the handle table, and the slot of a handle from
// kFirstHandle to kFirstHandle + kHandleCount - 1.
uint16_t HandleOf(size_t slot) {
  // A slot is below kHandleCount, so its handle fits DOS's 16-bit handle.
  return static_cast<uint16_t>(HostDos::kFirstHandle + slot);
}

size_t SlotOf(uint16_t handle) { return size_t{handle} - HostDos::kFirstHandle; }

}  // namespace

// The header gives callers the values of the layers beneath.
static_assert(HostDos::kMaxCriticalRetries == HostRunner::kMaxCriticalRetries);
static_assert(HostDos::kStreamLength == kStreamLength);
static_assert(HostDos::kMaxReadAhead == kMaxReadAhead);
static_assert(HostDos::kReserveStep == kReserveStep);
static_assert(HostDos::kMinReserveStep == kMinReserveStep);

struct HostDos::State {
  explicit State(HostCalls& calls) : host(calls) {}

  // A free slot of the handle table; nullopt when every handle is taken.
  std::optional<size_t> FreeSlot() const;
  // The open file of a handle; null for a handle that is not open. The
  // caller holds it across host calls, so that a critical-error handler
  // closing the handle cannot pull it away.
  std::shared_ptr<HostFile> FileOf(uint16_t handle) const;
  // The same without a share of the ownership, for a read within the last
  // block and a seek, which touch the file no more once a host call failed.
  HostFile* FileAt(uint16_t handle) const;

  HostRunner host;
  PathResolver paths{host};
  StreamCache cache{host};
  std::array<std::shared_ptr<HostFile>, kHandleCount> handles;
};

HostDos::HostDos() : HostDos(HostCalls::Real()) {}

HostDos::HostDos(HostCalls& calls) : state_(std::make_unique<State>(calls)) {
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
  state_->host.restore_default_vector();
  for (const std::shared_ptr<HostFile>& file : state_->handles) {
    if (!file || !file->stream.cached) continue;
    (void)state_->cache.Flush(*file);
    state_->cache.Detach(*file);
  }
}

void HostDos::Enter() {
  ExitIfBreakPending();
  if (lease_break_signalled == 0) return;
  lease_break_signalled = 0;
  for (const std::shared_ptr<HostFile>& file : state_->handles) {
    if (file) file->CheckLease();
  }
}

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

// ---------------------------------------------------------------------------
// Files by name

DosResult HostDos::Create(const std::string& path, uint16_t attributes) {
  Enter();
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
  Enter();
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

DosResult HostDos::Delete(const std::string& path) {
  Enter();
  return WithMemory([&]() -> DosResult {
    HostPath target;
    if (std::optional<DosResult> failed = ResolveExisting(path, target)) return *failed;
    if (target.info.is_directory || target.info.read_only) return Error(dos_error::kAccessDenied);
    bool held = false;
    if (std::optional<DosResult> failed = HeldElsewhere(target.path, held)) return *failed;
    if (held) return Error(dos_error::kAccessDenied);
    HostRunner& host = state_->host;
    HostOutcome removed = host.Run([&] { return host.calls().Unlink(target.path.c_str()); });
    if (!removed.ok()) return removed.Failure();
    return Ok(0);
  });
}

DosResult HostDos::GetAttributes(const std::string& path) {
  Enter();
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
  Enter();
  return WithMemory([&]() -> DosResult {
    HostPath target;
    if (std::optional<DosResult> failed = ResolveExisting(path, target)) return *failed;
    stamp = target.info.stamp;
    return Ok(0);
  });
}

DosResult HostDos::Rename(const std::string& from, const std::string& to) {
  Enter();
  return WithMemory([&]() -> DosResult {
    HostPath source;
    if (std::optional<DosResult> failed = Resolve(from, source)) return *failed;
    if (!source.exists) return Error(dos_error::kFileNotFound);
    HostPath target;
    if (std::optional<DosResult> failed = Resolve(to, target)) return *failed;
    if (target.exists) return Error(dos_error::kAccessDenied);
    bool held = false;
    if (std::optional<DosResult> failed = HeldElsewhere(source.path, held)) return *failed;
    if (held) return Error(dos_error::kAccessDenied);
    HostOutcome renamed = RenameNoReplace(state_->host, source.path, target.path);
    if (!renamed.ok()) return renamed.Failure();
    return Ok(0);
  });
}

DosResult HostDos::GetFileAccess(const std::string& path, FileAccess& access) {
  Enter();
  return WithMemory([&]() -> DosResult {
    HostPath target;
    if (std::optional<DosResult> failed = ResolveExisting(path, target)) return *failed;
    access = target.info.access;
    return Ok(0);
  });
}

DosResult HostDos::SetFileAccess(const std::string& path, const FileAccess& access) {
  Enter();
  return WithMemory([&]() -> DosResult {
    HostPath target;
    if (std::optional<DosResult> failed = ResolveExisting(path, target)) return *failed;
    if (!target.info.is_regular) return Error(dos_error::kAccessDenied);
    const bool owner_given = TakeOwner(target.path, access);
    // A file left with this program's owner stays readable and writable to
    // it, whatever the mode it takes: the rest of the run must open it.
    auto mode = static_cast<mode_t>(access.mode & 0777);
    if (!owner_given) mode |= S_IRUSR | S_IWUSR;
    HostRunner& host = state_->host;
    HostOutcome changed =
        host.Run([&] { return host.calls().ChangeMode(target.path.c_str(), mode); });
    // A file system that keeps no modes of its own (FAT, say) leaves the
    // file as it is: nothing could be given, which is no failure.
    if (changed.error == EPERM || changed.error == EOPNOTSUPP) return Ok(0);
    if (!changed.ok()) return changed.Failure();
    return Ok(owner_given ? 1 : 0);
  });
}

bool HostDos::TakeOwner(const std::string& path, const FileAccess& access) {
  const auto owner = static_cast<uid_t>(access.owner);
  const auto group = static_cast<gid_t>(access.group);
  HostRunner& host = state_->host;
  HostCalls& calls = host.calls();
  if (host.Run([&] { return calls.ChangeOwner(path.c_str(), owner, group); }).ok()) return true;
  // Without the right to give a file away, the group may still be one of
  // this program's own.
  (void)host.Run([&] { return calls.ChangeOwner(path.c_str(), static_cast<uid_t>(-1), group); });
  return false;
}

std::optional<DosResult> HostDos::Resolve(const std::string& dos_path, HostPath& out) {
  if (std::optional<DosResult> failed = state_->paths.Resolve(dos_path, out)) return failed;
  if (out.exists && state_->cache.any_gathered() &&
      HandOverFile(out.info.stamp.device, out.info.stamp.inode)) {
    HostOutcome stat = state_->host.Stat(out.path, out.info);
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

bool HostDos::HandOverFile(uint64_t device, uint64_t inode) {
  bool any = false;
  for (const std::shared_ptr<HostFile>& file : state_->handles) {
    if (!file || file->stream.gathered.buffer == nullptr || !file->Is(device, inode)) continue;
    state_->cache.HandOver(*file);
    any = true;
  }
  return any;
}

std::optional<DosResult> HostDos::HeldElsewhere(const std::string& path, bool& held) {
  HostOutcome probed = ProbeLocked(state_->host, path, held);
  if (probed.answer) return probed.answer;
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Files by handle

DosResult HostDos::Close(uint16_t handle) {
  Enter();
  std::shared_ptr<HostFile> file = state_->FileOf(handle);
  if (!file) return Error(dos_error::kInvalidHandle);
  state_->handles[SlotOf(handle)].reset();
  std::optional<DosResult> failed = file->stream.TakePendingFailure();
  if (!failed) failed = state_->cache.Flush(*file);
  if (!failed) failed = file->stream.write_back_failure;
  if (--file->handle_count > 0) {
    // Another handle keeps the file open: closing a duplicate is how a
    // program before DOS 3.30 committed a file and its directory entry.
    if (failed) return *failed;
    file->stream.writes.end.reset();
    HostOutcome synced = file->SyncToDisk();
    if (!synced.ok()) return synced.Failure();
    return Ok(0);
  }
  if (file->stream.cached) state_->cache.Detach(*file);
  if (failed) return *failed;
  return Ok(0);
}

DosResult HostDos::Read(uint16_t handle, std::span<uint8_t> buffer) {
  Enter();
  // The one load of the state, held in a register for the common path.
  State& state = *state_;
  HostFile* const at_hand = state.FileAt(handle);
  if (at_hand == nullptr) return Error(dos_error::kInvalidHandle);
  if (std::optional<DosResult> failed = at_hand->stream.TakePendingFailure()) return *failed;
  if (at_hand->access() == open_mode::kWriteOnly) return Error(dos_error::kAccessDenied);
  const size_t count = std::min(buffer.size(), kMaxTransfer);
  if (count == 0) return Ok(0);
  // The common read of a stream makes no host call, so nothing can close
  // the file meanwhile.
  if (at_hand->stream.cached &&
      state.cache.ReadFromBlock(at_hand->stream, at_hand->position, buffer.first(count))) {
    return Ok(static_cast<uint16_t>(count));
  }
  return ReadBeyondBlock(handle, buffer.first(count));
}

DosResult HostDos::ReadBeyondBlock(uint16_t handle, std::span<uint8_t> buffer) {
  // Held for the rest of the call: a critical-error handler may close the
  // handle while a host call waits for its answer.
  const std::shared_ptr<HostFile> file = state_->FileOf(handle);
  if (file->stream.cached) return state_->cache.Read(*file, buffer);
  return file->ReadDirect(buffer);
}

DosResult HostDos::Write(uint16_t handle, std::span<const uint8_t> data) {
  Enter();
  // Held for the whole call: a critical-error handler may close the handle
  // while a host call waits for its answer.
  const std::shared_ptr<HostFile> file = state_->FileOf(handle);
  if (!file) return Error(dos_error::kInvalidHandle);
  if (std::optional<DosResult> failed = file->stream.TakePendingFailure()) return *failed;
  if (file->access() == open_mode::kReadOnly) return Error(dos_error::kAccessDenied);
  if (data.empty()) return state_->cache.Truncate(*file);
  const size_t count = std::min(data.size(), kMaxTransfer);
  if (file->position + count > kPointerLimit) return Error(dos_error::kSeekError);
  if (file->stream.cached) return state_->cache.Write(*file, data.first(count));
  HostOutcome written = file->WriteDirect(data.first(count));
  if (!written.ok()) return written.Failure();
  return Ok(static_cast<uint16_t>(written.value));  // at most one DOS transfer
}

DosResult HostDos::Seek(uint16_t handle, uint8_t origin, int32_t offset) {
  Enter();
  HostFile* const file = state_->FileAt(handle);
  if (!file) return Error(dos_error::kInvalidHandle);
  if (std::optional<DosResult> failed = file->stream.TakePendingFailure()) return *failed;
  int64_t base = 0;
  switch (origin) {
    case seek_origin::kStart:
      break;
    case seek_origin::kCurrent:
      base = static_cast<int64_t>(file->position);  // at most 2^32
      break;
    case seek_origin::kEnd: {
      HostFileInfo info;
      HostOutcome stat = state_->host.Fstat(file->fd(), info);
      if (!stat.ok()) return stat.Failure();
      base = info.size;
      // Gathered bytes may reach beyond what the host holds.
      const Gathered& gathered = file->stream.gathered;
      if (gathered.buffer != nullptr) base = std::max(base, static_cast<int64_t>(gathered.end));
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

DosResult HostDos::Duplicate(uint16_t handle) {
  Enter();
  std::shared_ptr<HostFile> file = state_->FileOf(handle);
  if (!file) return Error(dos_error::kInvalidHandle);
  if (std::optional<DosResult> failed = file->stream.TakePendingFailure()) return *failed;
  const std::optional<size_t> slot = state_->FreeSlot();
  if (!slot) return Error(dos_error::kTooManyOpenFiles);
  ++file->handle_count;
  state_->handles[*slot] = std::move(file);
  return Ok(HandleOf(*slot));
}

DosResult HostDos::Commit(uint16_t handle) {
  Enter();
  std::shared_ptr<HostFile> file = state_->FileOf(handle);
  if (!file) return Error(dos_error::kInvalidHandle);
  if (std::optional<DosResult> failed = file->stream.TakePendingFailure()) return *failed;
  if (std::optional<DosResult> failed = state_->cache.Flush(*file)) return *failed;
  if (file->stream.write_back_failure) return *file->stream.write_back_failure;
  file->stream.writes.end.reset();
  HostOutcome synced = file->SyncToDisk();
  if (!synced.ok()) return synced.Failure();
  return Ok(0);
}

DosResult HostDos::TakeLease(uint16_t handle) {
  Enter();
  const std::shared_ptr<HostFile> file = state_->FileOf(handle);
  if (!file) return Error(dos_error::kInvalidHandle);
  return file->TakeLease();
}

DosResult HostDos::GetLeaseState(uint16_t handle) {
  Enter();
  const std::shared_ptr<HostFile> file = state_->FileOf(handle);
  if (!file) return Error(dos_error::kInvalidHandle);
  // Asked of the host even without a signal: a signal may have gone to a
  // handler other than ours.
  file->CheckLease();
  return Ok(file->lease());
}

// ---------------------------------------------------------------------------
// The handle table

DosResult HostDos::SetHandleCount(uint16_t count) {
  Enter();
  return WithMemory([&]() -> DosResult {
    const auto& handles = state_->handles;
    const auto free_handles = std::count(handles.begin(), handles.end(), nullptr);
    if (free_handles < count) return Error(dos_error::kTooManyOpenFiles);
    // The host's limit: as many descriptors as asked are taken, and given
    // back at once.
    HostRunner& host = state_->host;
    std::vector<int> taken;
    HostOutcome outcome;
    while (taken.size() < count) {
      outcome = host.Run([&] { return host.calls().TakeDescriptor(); });
      if (!outcome.ok()) break;
      taken.push_back(static_cast<int>(outcome.value));
    }
    for (const int fd : taken) host.Close(fd);
    if (taken.size() == count) return Ok(0);
    if (outcome.error == EMFILE || outcome.error == ENFILE) {
      return Error(dos_error::kTooManyOpenFiles);
    }
    return outcome.Failure();
  });
}

std::optional<size_t> HostDos::State::FreeSlot() const {
  for (size_t i = 0; i < handles.size(); ++i) {
    if (!handles[i]) return i;
  }
  return std::nullopt;
}

HostFile* HostDos::State::FileAt(uint16_t handle) const {
  if (handle < kFirstHandle || handle >= kFirstHandle + kHandleCount) return nullptr;
  return handles[SlotOf(handle)].get();
}

std::shared_ptr<HostFile> HostDos::State::FileOf(uint16_t handle) const {
  if (handle < kFirstHandle || handle >= kFirstHandle + kHandleCount) return nullptr;
  return handles[SlotOf(handle)];
}

DosResult HostDos::OpenHostFile(const HostPath& target, uint8_t access, bool exclusive, bool create,
                                mode_t create_mode) {
  const std::optional<size_t> slot = state_->FreeSlot();
  if (!slot) return Error(dos_error::kTooManyOpenFiles);
  int flags = access == open_mode::kReadOnly    ? O_RDONLY
              : access == open_mode::kWriteOnly ? O_WRONLY
                                                : O_RDWR;
  if (create) flags |= O_CREAT;
  HostRunner& host = state_->host;
  HostOutcome opened = OpenDescriptor(host, target.path, flags, create_mode);
  if (!opened.ok()) return opened.Failure();
  std::shared_ptr<HostFile> file;
  try {
    file =
        std::make_shared<HostFile>(host, static_cast<int>(opened.value), access, target.directory);
  } catch (const std::bad_alloc&) {
    // No memory for the handle's record: the descriptor goes back at once.
    host.Close(static_cast<int>(opened.value));
    throw;
  }
  HostFileInfo info;
  HostOutcome stat = host.Fstat(file->fd(), info);
  if (!stat.ok()) return stat.Failure();
  if (info.is_directory) return Error(dos_error::kAccessDenied);
  if (std::optional<DosResult> refused = file->TakeLocks(exclusive)) return *refused;
  if (create && info.is_regular && info.size > 0) {
    HostOutcome truncated = file->Truncate(0);
    if (!truncated.ok()) return truncated.Failure();
  }
  file->set_identity(info.stamp);
  return Admit(std::move(file), *slot, exclusive && info.is_regular);
}

DosResult HostDos::Admit(std::shared_ptr<HostFile> file, size_t slot, bool cacheable) {
  // A file this program opens twice is read and written directly by both
  // opens, so that each sees the other's writes.
  bool alone = true;
  for (const std::shared_ptr<HostFile>& other : state_->handles) {
    if (!other || other.get() == file.get() || !other->Is(file->device(), file->inode())) continue;
    alone = false;
    if (other->stream.cached) state_->cache.Uncache(*other);
  }
  state_->cache.Attach(file->stream, cacheable && alone);
  state_->handles[slot] = std::move(file);
  return Ok(HandleOf(slot));
}

DosResult HostDos::NoHandle(const DosResult& result) {
  // A critical error answered "ignore" gives no handle to work with.
  if (!result.carry && result.ax < kFirstHandle) return Error(dos_error::kFailOnInt24);
  return result;
}

// ---------------------------------------------------------------------------
// Services beside the files

DosTime HostDos::GetTime() {
  Enter();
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
  Enter();
  return DosVersion{5, 0};
}

CriticalErrorHandler* HostDos::GetCriticalErrorVector() {
  Enter();
  return state_->host.vector();
}

void HostDos::SetCriticalErrorVector(CriticalErrorHandler* handler) {
  Enter();
  state_->host.set_vector(handler);
}

uint8_t HostDos::TakeCriticalErrorCode() { return TakeLastCriticalErrorCode(); }

}  // namespace tsfx::platform
