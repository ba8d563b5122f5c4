/*
 * Stands between a caller and a wrapped set of DOS services, and makes chosen calls fail, come up
 * short or end the process. A service method builds a log entry, asks Intercept whether an armed
 * fault applies, calls the target if none does, and passes the result through Record, which logs
 * and returns it. The arming methods only store countdowns and settings; Intercept runs the
 * countdowns down as calls arrive. Two maps follow open handles and their file positions from what
 * the target reports, so an entry has to take its path and position before the call changes them.
 */
#include "platform/dos/fault_injecting_dos.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "platform/interrupt/break_state.h"

namespace tsfx::platform {
namespace {

// Equals the default of DosCall::handle, so entries for calls by name look the same however they
// are built.
constexpr uint16_t kNoHandle = 0xFFFF;
// Negative, so that no real file position can equal it; Advance relies on the sign to leave
// unknown positions alone.
constexpr int64_t kUnknownPosition = -1;

DosResult Error(uint16_t code) { return {true, code, 0}; }

// Indexes the arrays of kDosServiceCount elements, so the enumerators have to stay below that
// count.
size_t IndexOf(DosService service) { return static_cast<size_t>(service); }

// The byte count a read or write is logged with: its buffer's size, which
// stays far below 4 GiB for a DOS transfer (CX counts at most 65535 bytes).
uint32_t LoggedCount(size_t buffer_size) { return static_cast<uint32_t>(buffer_size); }

// Intercept asks this after counting the call but before running any countdown, so a time or
// version query moves calls_ on and uses up no armed failure.
bool CanFail(DosService service) {
  return service != DosService::kGetTime && service != DosService::kGetVersion;
}

// Fills in what is known before the call is made. Record adds the result later, and the caller
// adds position, count or a new handle where the service has one.
DosCall CallOf(DosService service, uint16_t handle = kNoHandle, std::string path = {}) {
  DosCall call;
  call.service = service;
  call.handle = handle;
  call.path = std::move(path);
  return call;
}

}  // namespace

FaultInjectingDos::FaultInjectingDos(DosServices* target) : DosServicesWrapper(target) {}

// ---------------------------------------------------------------------------
// Arming

void FaultInjectingDos::FailNth(DosService service, int n, uint16_t dos_error, bool persistent) {
  // Clearing first means that arming again replaces the old countdown, and that n below 1 leaves
  // the service disarmed. The stored value is the number of calls to let pass: n = 2 stores 1, so
  // the next call passes and the one after it fails.
  Arm& arm = arms_[IndexOf(service)];
  arm = Arm{};
  if (n < 1) return;
  arm = Arm{n - 1, dos_error, persistent, true};
}

void FaultInjectingDos::FailNthCall(int n, uint16_t dos_error) {
  any_call_ = Arm{};
  if (n < 1) return;
  any_call_ = Arm{n - 1, dos_error, false, true};
}

// Replaces any budget still running. A budget of 0 cuts short each non-empty write from the next
// one on; only DisarmAll lifts the limit again.
void FaultInjectingDos::LimitWrites(uint64_t byte_budget) { write_budget_ = byte_budget; }

void FaultInjectingDos::CriticalErrorOnNth(DosService service, int n, uint8_t code) {
  // Kept apart from arms_, so a service can have a failure and a critical error armed at once,
  // each with its own countdown. The DOS error in this Arm stays 0 because the code to raise is in
  // critical_code_, which is read only when the countdown fires.
  Arm& arm = critical_[IndexOf(service)];
  arm = Arm{};
  if (n < 1) return;
  arm = Arm{n - 1, 0, false, true};
  critical_code_[IndexOf(service)] = code;
}

// Affects only what GetVersion answers; the other services here do not consult version_.
void FaultInjectingDos::SetVersion(DosVersion version) { version_ = version; }

// A standing switch with no countdown: it holds until it is set back or DisarmAll runs.
void FaultInjectingDos::RefuseDuplicate(bool refuse) { refuse_duplicate_ = refuse; }

void FaultInjectingDos::CrashAtCall(int n, int exit_code) {
  // Held as an absolute value of calls_, unlike the countdowns: after 4 calls, n = 3 gives 7. Zero
  // means no crash is armed, which works because calls_ is raised before it is compared.
  crash_at_ = n >= 1 ? calls_ + n : 0;
  crash_exit_code_ = exit_code;
}

// The call count and the maps of open handles and positions survive along with the log, since the
// handles are still open in the target.
void FaultInjectingDos::DisarmAll() {
  arms_ = {};
  critical_ = {};
  critical_code_ = {};
  any_call_ = Arm{};
  write_budget_.reset();
  version_.reset();
  refuse_duplicate_ = false;
  crash_at_ = 0;
  fired_ = false;
}

std::string FaultInjectingDos::PathOf(uint16_t handle) const {
  const auto it = open_.find(handle);
  return it == open_.end() ? std::string() : it->second;
}

// ---------------------------------------------------------------------------
// The services

DosResult FaultInjectingDos::Create(const std::string& path, uint16_t attributes) {
  // The entry keeps kNoHandle unless the target really opened something. An injected result opens
  // nothing, so its AX must not enter the maps.
  DosCall call = CallOf(DosService::kCreate, kNoHandle, path);
  const std::optional<DosResult> injected = Intercept(DosService::kCreate);
  const DosResult result = injected ? *injected : target()->Create(path, attributes);
  if (!injected && !result.carry) {
    NoteOpened(result.ax, path);
    call.handle = result.ax;
  }
  return Record(std::move(call), result, injected.has_value());
}

DosResult FaultInjectingDos::Open(const std::string& path, uint8_t mode) {
  DosCall call = CallOf(DosService::kOpen, kNoHandle, path);
  const std::optional<DosResult> injected = Intercept(DosService::kOpen);
  const DosResult result = injected ? *injected : target()->Open(path, mode);
  if (!injected && !result.carry) {
    NoteOpened(result.ax, path);
    call.handle = result.ax;
  }
  return Record(std::move(call), result, injected.has_value());
}

DosResult FaultInjectingDos::Close(uint16_t handle) {
  // The path is looked up here because a successful close erases it from open_ before the entry is
  // logged.
  DosCall call = CallOf(DosService::kClose, handle, PathOf(handle));
  const std::optional<DosResult> injected = Intercept(DosService::kClose);
  // DOS releases a handle whatever its close reports, so an injected failure
  // closes the handle all the same and only reports the error.
  const DosResult closed = target()->Close(handle);
  // Decided by the target's own result, not the injected one. If the target rejects the handle,
  // the books stay as they were.
  if (!closed.carry) {
    open_.erase(handle);
    positions_.erase(handle);
  }
  return Record(std::move(call), injected ? *injected : closed, injected.has_value());
}

DosResult FaultInjectingDos::Read(uint16_t handle, std::span<uint8_t> buffer) {
  DosCall call = CallOf(DosService::kRead, handle, PathOf(handle));
  // Taken before the call, since Advance moves it afterwards.
  call.position = PositionOf(handle);
  call.count = LoggedCount(buffer.size());
  const std::optional<DosResult> injected = Intercept(DosService::kRead);
  const DosResult result = injected ? *injected : target()->Read(handle, buffer);
  // Moves by the bytes really read, which can be fewer than asked: a 100-byte read that gets 30 at
  // the end of the file advances by 30.
  if (!injected && !result.carry) Advance(handle, result.ax);
  return Record(std::move(call), result, injected.has_value());
}

DosResult FaultInjectingDos::Write(uint16_t handle, std::span<const uint8_t> data) {
  DosCall call = CallOf(DosService::kWrite, handle, PathOf(handle));
  call.position = PositionOf(handle);
  call.count = LoggedCount(data.size());
  const std::optional<DosResult> injected = Intercept(DosService::kWrite);
  // Leaves before the budget is looked at, so a write failed by another fault uses none of it.
  if (injected) return Record(std::move(call), *injected, true);

  std::span<const uint8_t> passed = data;
  // A write that fits exactly is not cut. With a budget of 10, a write of 6 passes and leaves 4; a
  // second write of 6 is cut to 4 and leaves 0; a third write of 2 has nothing left to send. Empty
  // data is never larger than the budget, so a truncation gets through even at 0.
  const bool cut = write_budget_ && data.size() > *write_budget_;
  if (cut) {
    fired_ = true;
    passed = data.first(static_cast<size_t>(*write_budget_));
  }
  // Nothing fits: a DOS write of 0 bytes would truncate the file instead.
  const DosResult result = cut && passed.empty() ? DosResult{} : target()->Write(handle, passed);
  // The budget is charged with what the target reports as written, not with what was asked. The
  // minimum keeps the unsigned budget from wrapping below zero.
  if (!result.carry) {
    Advance(handle, result.ax);
    if (write_budget_ && !data.empty()) {
      *write_budget_ -= std::min<uint64_t>(*write_budget_, result.ax);
    }
  }
  return Record(std::move(call), result, cut);
}

DosResult FaultInjectingDos::Delete(const std::string& path) {
  DosCall call = CallOf(DosService::kDelete, kNoHandle, path);
  const std::optional<DosResult> injected = Intercept(DosService::kDelete);
  const DosResult result = injected ? *injected : target()->Delete(path);
  return Record(std::move(call), result, injected.has_value());
}

DosResult FaultInjectingDos::Seek(uint16_t handle, uint8_t origin, int32_t offset) {
  DosCall call = CallOf(DosService::kSeek, handle, PathOf(handle));
  const std::optional<DosResult> injected = Intercept(DosService::kSeek);
  const DosResult result = injected ? *injected : target()->Seek(handle, origin, offset);
  if (!injected && !result.carry) {
    // DOS returns the new position in DX:AX, high word first: DX = 1 and AX = 2 give 65538.
    // Widening before the shift keeps a DX of 0x8000 or more from turning the position negative.
    SetPosition(handle, (int64_t{result.dx} << 16) | result.ax);
  }
  return Record(std::move(call), result, injected.has_value());
}

DosResult FaultInjectingDos::GetAttributes(const std::string& path) {
  DosCall call = CallOf(DosService::kGetAttributes, kNoHandle, path);
  const std::optional<DosResult> injected = Intercept(DosService::kGetAttributes);
  const DosResult result = injected ? *injected : target()->GetAttributes(path);
  return Record(std::move(call), result, injected.has_value());
}

DosResult FaultInjectingDos::GetFileStamp(const std::string& path, FileStamp& stamp) {
  // When a result is injected the target is not reached, so stamp keeps whatever the caller had in
  // it.
  DosCall call = CallOf(DosService::kGetFileStamp, kNoHandle, path);
  const std::optional<DosResult> injected = Intercept(DosService::kGetFileStamp);
  const DosResult result = injected ? *injected : target()->GetFileStamp(path, stamp);
  return Record(std::move(call), result, injected.has_value());
}

DosResult FaultInjectingDos::Duplicate(uint16_t handle) {
  DosCall call = CallOf(DosService::kDuplicate, handle, PathOf(handle));
  std::optional<DosResult> injected = Intercept(DosService::kDuplicate);
  // Checked after Intercept, so an armed failure keeps its own error code, and the call is counted
  // either way.
  if (!injected && refuse_duplicate_) {
    fired_ = true;
    injected = Error(dos_error::kTooManyOpenFiles);
  }
  const DosResult result = injected ? *injected : target()->Duplicate(handle);
  if (!injected && !result.carry) {
    // The duplicate gets the original's path and the same position object, so moving either handle
    // moves both. If the original is not tracked, its path is empty and the duplicate starts at an
    // unknown position.
    open_[result.ax] = PathOf(handle);
    const auto original = positions_.find(handle);
    positions_[result.ax] = original != positions_.end()
                                ? original->second
                                : std::make_shared<int64_t>(kUnknownPosition);
  }
  return Record(std::move(call), result, injected.has_value());
}

DosResult FaultInjectingDos::Rename(const std::string& from, const std::string& to) {
  DosCall call = CallOf(DosService::kRename, kNoHandle, from);
  // Only the log entry takes the new name; a handle already open on the file goes on being logged
  // under the path it was opened with.
  call.path2 = to;
  const std::optional<DosResult> injected = Intercept(DosService::kRename);
  const DosResult result = injected ? *injected : target()->Rename(from, to);
  return Record(std::move(call), result, injected.has_value());
}

DosResult FaultInjectingDos::Commit(uint16_t handle) {
  DosCall call = CallOf(DosService::kCommit, handle, PathOf(handle));
  const std::optional<DosResult> injected = Intercept(DosService::kCommit);
  const DosResult result = injected ? *injected : target()->Commit(handle);
  return Record(std::move(call), result, injected.has_value());
}

DosResult FaultInjectingDos::SetHandleCount(uint16_t count) {
  DosCall call = CallOf(DosService::kSetHandleCount);
  // Here count holds the number of handles asked for, not bytes.
  call.count = count;
  const std::optional<DosResult> injected = Intercept(DosService::kSetHandleCount);
  const DosResult result = injected ? *injected : target()->SetHandleCount(count);
  return Record(std::move(call), result, injected.has_value());
}

DosResult FaultInjectingDos::TakeLease(uint16_t handle) {
  DosCall call = CallOf(DosService::kTakeLease, handle, PathOf(handle));
  const std::optional<DosResult> injected = Intercept(DosService::kTakeLease);
  const DosResult result = injected ? *injected : target()->TakeLease(handle);
  return Record(std::move(call), result, injected.has_value());
}

DosResult FaultInjectingDos::GetLeaseState(uint16_t handle) {
  DosCall call = CallOf(DosService::kGetLeaseState, handle, PathOf(handle));
  const std::optional<DosResult> injected = Intercept(DosService::kGetLeaseState);
  const DosResult result = injected ? *injected : target()->GetLeaseState(handle);
  return Record(std::move(call), result, injected.has_value());
}

DosResult FaultInjectingDos::GetFileAccess(const std::string& path, FileAccess& access) {
  // As with the file stamp, an injected result leaves access untouched.
  DosCall call = CallOf(DosService::kGetFileAccess, kNoHandle, path);
  const std::optional<DosResult> injected = Intercept(DosService::kGetFileAccess);
  const DosResult result = injected ? *injected : target()->GetFileAccess(path, access);
  return Record(std::move(call), result, injected.has_value());
}

DosResult FaultInjectingDos::SetFileAccess(const std::string& path, const FileAccess& access) {
  DosCall call = CallOf(DosService::kSetFileAccess, kNoHandle, path);
  const std::optional<DosResult> injected = Intercept(DosService::kSetFileAccess);
  const DosResult result = injected ? *injected : target()->SetFileAccess(path, access);
  return Record(std::move(call), result, injected.has_value());
}

DosTime FaultInjectingDos::GetTime() {
  (void)Intercept(DosService::kGetTime);
  // The time always comes from the target. For the log, 13:45 becomes AX = 0x0D2D.
  const DosTime time = target()->GetTime();
  // Logged as DOS returns it: CH:CL hours and minutes, DH:DL seconds and hundredths.
  const DosResult as_registers{false, static_cast<uint16_t>(time.hours << 8 | time.minutes),
                               static_cast<uint16_t>(time.seconds << 8 | time.hundredths)};
  Record(CallOf(DosService::kGetTime), as_registers, false);
  return time;
}

DosVersion FaultInjectingDos::GetVersion() {
  (void)Intercept(DosService::kGetVersion);
  // Version 3.20 is logged as AX = 0x1403. A version that was set marks the entry as injected but
  // does not set fired_.
  const DosVersion version = version_ ? *version_ : target()->GetVersion();
  // Logged as DOS returns it: AL major, AH minor.
  const DosResult as_registers{false, static_cast<uint16_t>(version.minor << 8 | version.major), 0};
  Record(CallOf(DosService::kGetVersion), as_registers, version_.has_value());
  return version;
}

// ---------------------------------------------------------------------------
// Fault decisions and book-keeping

std::optional<DosResult> FaultInjectingDos::Intercept(DosService service) {
  ++calls_;
  // Compared after the increment and before the target is called, so the nth call itself is not
  // carried out.
  if (crash_at_ != 0 && calls_ == crash_at_) ::_exit(crash_exit_code_);
  if (!CanFail(service)) return std::nullopt;
  const size_t i = IndexOf(service);
  // All three countdowns run before any decision, so a fault that wins does not hold up the
  // others. If a failure and a critical error are both armed for the first write, that write uses
  // up both and the second one passes.
  const bool any_call = Tick(any_call_);
  const bool this_service = Tick(arms_[i]);
  const bool critical = Tick(critical_[i]);
  if (this_service || any_call) {
    fired_ = true;
    // If both fire, the service's own error code is used. It can still be read here because Tick
    // clears only the active flag.
    return Error(this_service ? arms_[i].dos_error : any_call_.dos_error);
  }
  if (critical) {
    fired_ = true;
    return RaiseCriticalError(critical_code_[i]);
  }
  return std::nullopt;
}

// An Arm with remaining = 2 lets two calls pass, going 2, 1, 0, and fires on the third. A
// persistent one stays active at 0 and so fires on each later call too.
bool FaultInjectingDos::Tick(Arm& arm) {
  if (!arm.active) return false;
  if (arm.remaining > 0) {
    --arm.remaining;
    return false;
  }
  if (!arm.persistent) arm.active = false;
  return true;
}

std::optional<DosResult> FaultInjectingDos::RaiseCriticalError(uint8_t code) {
  // Not overridden in this class, so it gives the handler installed in the wrapped services. With
  // none installed, the answer is taken to be fail.
  CriticalErrorHandler* chain = GetCriticalErrorVector();
  const CriticalAction action =
      chain != nullptr ? chain->OnCriticalError(code) : CriticalAction::kFail;
  switch (action) {
    case CriticalAction::kRetry:
      // No result means the caller goes on to the target as if nothing had been armed; fired_ is
      // already set by then, but the log entry is not marked as injected.
      return std::nullopt;
    case CriticalAction::kIgnore: {
      // Reports success with nothing done; only the critical code shows that something happened.
      DosResult ignored;
      ignored.critical = code;
      return ignored;
    }
    case CriticalAction::kAbort:
      // The call fails and the program ends like a break: after the engine
      // operation in progress, never with a database changed halfway.
      RequestAbort(kCriticalAbortExitCode);
      break;
    case CriticalAction::kFail:
      break;
  }
  // Reached for abort as well as fail: RequestAbort only asks for the end, so the caller still
  // needs a failed result to act on.
  DosResult failed = Error(dos_error::kFailOnInt24);
  failed.critical = code;
  return failed;
}

// Runs after the call is finished, so entries stand in order of completion. The result is returned
// unchanged, which lets a service method end with this call.
DosResult FaultInjectingDos::Record(DosCall call, const DosResult& result, bool injected) {
  call.result = result;
  call.injected = injected;
  log_.push_back(std::move(call));
  return result;
}

void FaultInjectingDos::NoteOpened(uint16_t handle, const std::string& path) {
  // DOS hands out closed handle numbers again. A fresh position object keeps a reused number from
  // moving duplicates that still share the old one.
  open_[handle] = path;
  positions_[handle] = std::make_shared<int64_t>(0);
}

int64_t FaultInjectingDos::PositionOf(uint16_t handle) const {
  const auto it = positions_.find(handle);
  return it == positions_.end() ? kUnknownPosition : *it->second;
}

void FaultInjectingDos::SetPosition(uint16_t handle, int64_t position) {
  // The value is written through the shared pointer rather than the pointer being replaced, so
  // duplicates see the seek too.
  auto it = positions_.find(handle);
  if (it == positions_.end()) {
    // A handle opened behind this wrapper: known from its first seek on.
    it = positions_.emplace(handle, std::make_shared<int64_t>(kUnknownPosition)).first;
  }
  *it->second = position;
}

void FaultInjectingDos::Advance(uint16_t handle, uint16_t count) {
  const auto it = positions_.find(handle);
  // An unknown position stays unknown, since adding a byte count to -1 would give a false one.
  if (it == positions_.end() || *it->second < 0) return;
  *it->second = (*it->second + count) & 0xFFFFFFFF;  // DOS's 32-bit file pointer
}

}  // namespace tsfx::platform
