// The program's run after the units have started: the engine's start with
// its memory reserve, the banner and the y/n question, the name of the
// database, the progress headers, the rebuild with the host's layout and the
// front end's callbacks, and the closing report. Every orderly path ends
// with exit code 0.
//
// The engine is stopped only when the user declines; after a rebuild,
// success or failure, the engine's exit handler closes whatever is open.
#ifndef TSFX_FRONTEND_DIALOGUE_H_
#define TSFX_FRONTEND_DIALOGUE_H_

#include <cstdint>

#include "engine/isam/isam.h"
#include "platform/console/console.h"
#include "rebuild/rebuild.h"

namespace tsfx::frontend {

// Memory the engine must leave free when it allocates its page pool.
inline constexpr int32_t kMemoryReserve = 75000;

// The program's exit status: 0 after a rebuild that succeeded (or a declined
// question), 1 after a failure reported on the screen. A critical error
// answered "abort" ends the program with 2 and a break with 130.
inline constexpr int kExitSucceeded = 0;
inline constexpr int kExitFailed = 1;

// Runs the dialogue and the rebuild on the console. The engine's unit must
// have been initialised (and the engine not started). Returns the exit code.
// When the rebuild kept records it dropped, one line after the completion
// message says how many and where.
int RunTsfx(platform::Console& console, const rebuild::RebuildSettings& settings = {});

}  // namespace tsfx::frontend

#endif  // TSFX_FRONTEND_DIALOGUE_H_
