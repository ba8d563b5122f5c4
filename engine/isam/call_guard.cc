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

void RefuseHandle() { Fail(kErrBadDatabaseHandle); }

void RefuseKeyNumber() { Fail(kErrBadKeyNumber); }

void MapDosFailure(IsamDatabase* db) {
  if (!Flags.started) return;
  if (db != nullptr && db->ReadOnly) IsamError = kErrReadOnlyDosFailure;
}

}  // namespace tsfx::engine
