// The engine status as every caller reads it: the outcome of the last
// operation and the flags beside it.
//
// IsamSuccess, IsamError, LastDosError, LastDosFunction and Flags are
// references into one object that the engine resets with the rest of its
// state.
#ifndef TSFX_ENGINE_CORE_ENGINE_STATUS_H_
#define TSFX_ENGINE_CORE_ENGINE_STATUS_H_

#include <cstdint>

namespace tsfx::engine {

// Flags beside the status.
struct EngineFlags {
  bool critical_error = false;   // set by the critical-error hook for "drive not ready"
  bool general_failure = false;  // when set, the next check reports kErrDosFailure
  bool started = false;          // set by StartEngine, cleared by StopEngine
  bool busy = false;             // reported by the call guard; never set in this program
};

struct EngineStatus {
  bool success = true;
  int16_t error = 0;
  uint16_t last_dos_error = 0;     // first DOS error since the last reset, 0 = none
  uint16_t last_dos_function = 0;  // AX of the DOS call made while last_dos_error was 0
  EngineFlags flags;
};
extern EngineStatus Status;

inline bool& IsamSuccess = Status.success;
inline int16_t& IsamError = Status.error;
inline uint16_t& LastDosError = Status.last_dos_error;
inline uint16_t& LastDosFunction = Status.last_dos_function;
inline EngineFlags& Flags = Status.flags;

}  // namespace tsfx::engine

#endif  // TSFX_ENGINE_CORE_ENGINE_STATUS_H_
