// The program's run after the units have started: the engine's start with
// its memory reserve, the banner and the y/n question, the name of the
// database, the progress headers, the rebuild with the host's layout and the
// front end's callbacks, and the closing report.
//
// The question and the name come from the console, or from the command line
// (--yes NAME), which gives the same screen: the question is shown and
// erased, the name is echoed after its prompt. A run whose input ends
// before the answer or before the name, or whose name holds a control
// character, stops there with a message on standard error and nothing
// changed; a declined question is no error.
//
// The engine is stopped when the run ends before the rebuild; after a
// rebuild, success or failure, the engine's exit handler closes whatever is
// open.
#ifndef TSFX_FRONTEND_DIALOGUE_H_
#define TSFX_FRONTEND_DIALOGUE_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "engine/isam/isam.h"
#include "platform/console/console.h"
#include "rebuild/rebuild.h"

namespace tsfx::frontend {

// Memory the engine must leave free when it allocates its page pool.
inline constexpr int32_t kMemoryReserve = 75000;

// The program's exit status: 0 after a rebuild that succeeded (or a declined
// question), 1 after a failure reported on the screen or a run that could
// not begin (the input ended, a bad name, no memory). A critical error
// answered "abort" ends the program with 2 and a break with 130.
inline constexpr int kExitSucceeded = 0;
inline constexpr int kExitFailed = 1;

struct DialogueOptions {
  // The database, given on the command line: the question is answered yes
  // and the name is not read (code page 437, as a typed name).
  std::optional<std::string> name;
  // Deleted records are kept as well as damaged ones.
  bool keep_deleted = false;
  // A failure reported on the screen is also put in words on standard
  // error (the screen and standard error are not the same terminal).
  bool explain_failures = false;
  // Writes one line to standard error; nothing when empty.
  std::function<void(const std::string&)> standard_error;
};

// Runs the dialogue and the rebuild on the console. The engine's unit must
// have been initialised (and the engine not started). Returns the exit code.
// When the rebuild kept records it dropped, one line after the completion
// message says how many and where. A run that reached the rebuild returns
// in RunPhase::kFinished, so that an end while the console still writes the
// screen's last bytes says how the rebuild ended; the caller ends the phase
// once the console is closed.
int RunTsfx(platform::Console& console, const DialogueOptions& options = {});

}  // namespace tsfx::frontend

#endif  // TSFX_FRONTEND_DIALOGUE_H_
