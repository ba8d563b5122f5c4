#include "engine/core/status.h"

#include "platform/textfile/text_file.h"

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

bool CheckCriticalError() {
  // The pending I/O result is read (and so cleared) only when the flag is clear.
  if (Flags.critical_error || platform::IoResult() == kIoDriveNotReady) {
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
