#include "engine/isam/call_guard.h"

#include "engine/core/status.h"
#include "engine/data/database.h"

namespace tsfx::engine {
namespace {

// The checks that need no database: the engine is started and not busy;
// true when the call may go on.
bool EnterEngine() {
  ResetStatus();
  if (!Flags.started) return Fail(kErrEngineNotStarted);
  if (Flags.busy) return Fail(kErrEngineBusy);
  return true;
}

}  // namespace

void EnterCall(NoDatabase, uint16_t) { EnterEngine(); }

void EnterCall(IsamDatabase* db, uint16_t flags) { EnterCall(db, flags, flags & 0xFF); }

void EnterCall(IsamDatabase* db, uint16_t flags, int key_number) {
  if (!EnterEngine()) return;
  if (db == nullptr || db->Signature != kDatabaseSignature) {
    Fail(kErrBadDatabaseHandle);
    return;
  }
  if ((flags & kGuardKeyNumber) != 0 && (key_number < 1 || key_number > db->KeyCount)) {
    Fail(kErrBadKeyNumber);
  }
}

void LeaveCall(IsamDatabase* db) {
  if (!Flags.started || IsamError == kErrBadDatabaseHandle) return;
  if (db != nullptr && IsamError == kErrDosFailure && db->ReadOnly) {
    IsamError = kErrReadOnlyDosFailure;
  }
}

CallGuard::CallGuard(IsamDatabase* db, uint16_t flags) : CallGuard(db, flags, flags & 0xFF) {}

CallGuard::CallGuard(IsamDatabase* db, uint16_t flags, int key_number) : db_(db) {
  EnterCall(db, flags, key_number);
  ok_ = IsamSuccess;
}

CallGuard::CallGuard(NoDatabase, uint16_t flags) : db_(nullptr) {
  EnterCall(NoDatabase{}, flags);
  ok_ = IsamSuccess;
}

}  // namespace tsfx::engine
