// The hook the rebuild routine calls during its passes.
#ifndef TSFX_ENGINE_CORE_PROGRESS_HOOK_H_
#define TSFX_ENGINE_CORE_PROGRESS_HOOK_H_

#include <cstdint>
#include <functional>

namespace tsfx::engine {

// Called during the passes of the rebuild routine: key number (0 in the copy
// pass), position, count, the new record, its length. Leaving IsamSuccess
// false asks the routine to stop.
using ProgressHookFn = std::function<void(int16_t key, int32_t position, int32_t count,
                                          uint8_t* record, uint16_t length)>;

}  // namespace tsfx::engine

#endif  // TSFX_ENGINE_CORE_PROGRESS_HOOK_H_
