/*
 * Sets the shared engine status on reset and on failure, and turns the flags of a failed DOS call
 * into engine codes.
 */
#include "engine/core/status.h"

namespace tsfx::engine {

void ResetStatus() {
  IsamSuccess = true;
  IsamError = 0;
  Flags.critical_error = false;
  Flags.general_failure = false;
  LastDosError = 0;
  LastDosFunction = 0;
}

bool Fail(int16_t code) {
  IsamSuccess = false;
  IsamError = code;
  return false;
}

bool CheckCriticalError(const platform::DosResult& result) {
  // Drive not ready comes first and clears both flags, so one fault is not reported twice.
  if (Flags.critical_error || result.critical == platform::critical_error::kDriveNotReady) {
    Flags.critical_error = false;
    Flags.general_failure = false;
    Fail(kErrDriveNotReady);
    return true;
  }
  if (Flags.general_failure) {
    Flags.general_failure = false;
    Fail(kErrDosFailure);
    return true;
  }
  return false;
}

}  // namespace tsfx::engine
