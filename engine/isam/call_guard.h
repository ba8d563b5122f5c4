// The call guard that frames every public engine operation.
//
// Entering resets the status and checks, in order: the engine is started
// (kErrEngineNotStarted) and not busy (kErrEngineBusy); unless the operation
// takes no database, the handle carries its signature
// (kErrBadDatabaseHandle); with bit 0x400 of the flags, the key number lies
// within 1 .. KeyCount (kErrBadKeyNumber). The key number is the low byte of
// the flags, or given whole to the forms that take one: the key-taking calls
// pass it whole, so that no number outside 0 .. 255 (-1, 257) can pass as
// the one in its low byte. Leaving maps a general DOS
// failure (kErrDosFailure) on a database opened read-only to
// kErrReadOnlyDosFailure, unless the engine is not started or the handle was
// refused.
#ifndef TSFX_ENGINE_ISAM_CALL_GUARD_H_
#define TSFX_ENGINE_ISAM_CALL_GUARD_H_

#include <cstdint>

#include "engine/core/engine_state.h"
#include "engine/core/status.h"
#include "engine/data/database.h"
#include "platform/interrupt/break_state.h"

namespace tsfx::engine {

// Flags passed by the public operations.
inline constexpr uint16_t kGuardPlain = 0;           // create, open, close, flush
inline constexpr uint16_t kGuardRecordChange = 256;  // insert and remove record
inline constexpr uint16_t kGuardRecordRead = 512;    // read record, used record count
inline constexpr uint16_t kGuardKeyNumber = 0x400;   // the call takes a key number
inline constexpr uint16_t kGuardKeyChange = 0x500;   // insert and remove key

// Stands for "no database" (create and open).
struct NoDatabase {};

void EnterCall(NoDatabase, uint16_t flags);
// The refusals of EnterCall(db, flags, key_number), once the engine is
// known to be started and not busy.
void RefuseHandle();
void RefuseKeyNumber();
// LeaveCall's mapping of a general DOS failure, once IsamError is one.
void MapDosFailure(IsamDatabase* db);

// Inline, as every public operation enters and leaves: the common case is
// a few loads and stores.
inline void EnterCall(IsamDatabase* db, uint16_t flags, int key_number) {
  ResetStatus();
  if (!Flags.started || Flags.busy) {
    EnterCall(NoDatabase{}, flags);
    return;
  }
  if (db == nullptr || db->Signature != kDatabaseSignature) {
    RefuseHandle();
    return;
  }
  if ((flags & kGuardKeyNumber) != 0 && (key_number < 1 || key_number > db->KeyCount)) {
    RefuseKeyNumber();
  }
}
inline void EnterCall(IsamDatabase* db, uint16_t flags) { EnterCall(db, flags, flags & 0xFF); }

inline void LeaveCall(IsamDatabase* db) {
  if (IsamError == kErrDosFailure) MapDosFailure(db);
}

// EnterCall in the constructor, LeaveCall in the destructor. The operation
// runs its core only when ok(). A break (Ctrl-C) that arrives meanwhile ends
// the program only after LeaveCall: the exit handler then closes databases
// whose last operation is complete, never one changed halfway.
class CallGuard {
 public:
  CallGuard(IsamDatabase* db, uint16_t flags) : CallGuard(db, flags, flags & 0xFF) {}
  // A key-taking call: flags kGuardKeyNumber or kGuardKeyChange.
  CallGuard(IsamDatabase* db, uint16_t flags, int key_number) : db_(db) {
    EnterCall(db, flags, key_number);
    ok_ = IsamSuccess;
  }
  CallGuard(NoDatabase, uint16_t flags) : db_(nullptr) {
    EnterCall(NoDatabase{}, flags);
    ok_ = IsamSuccess;
  }
  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;
  ~CallGuard() { LeaveCall(db_); }

  bool ok() const { return ok_; }
  // The handle given to LeaveCall; a close that freed the handle detaches it.
  void set_database(IsamDatabase* db) { db_ = db; }

 private:
  platform::BreakDeferral break_deferral_;  // destroyed last, after LeaveCall
  IsamDatabase* db_;
  bool ok_;
};

}  // namespace tsfx::engine

#endif  // TSFX_ENGINE_ISAM_CALL_GUARD_H_
