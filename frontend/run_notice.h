// The line on standard error that a run ended before its end leaves: a
// break (Ctrl-C, SIGTERM, a hang-up), an error stop of the console, or a
// want of memory ends the program through std::exit wherever it stands,
// and the screen then says nothing of what to do next.
//
// The front end says where the run stands (SetRunPhase); the text of the
// notice is made then, so that the writer allocates nothing. The console's
// exit handler writes it after the screen's last bytes and the terminal's
// mode are given back, before the cursor is shown (platform::SetExitNotice).
// A run that ends as it should (RunTsfx returns) leaves no notice.
#ifndef TSFX_FRONTEND_RUN_NOTICE_H_
#define TSFX_FRONTEND_RUN_NOTICE_H_

#include <string>

namespace tsfx::frontend {

enum class RunPhase {
  kOutside,      // no run, or the run is over: no notice
  kDialogue,     // before the rebuild: nothing was changed
  kRebuild,      // the rebuild of a database runs
  kOutOfMemory,  // the rebuild is ending for want of memory
  kFinished,     // the rebuild has returned: no notice
};

// The notice for a phase and the database typed (empty for kOutside).
std::string RunNotice(RunPhase phase, const std::string& name);

// Says where the run stands. kRebuild makes the notices of kRebuild and
// kOutOfMemory for name; kOutOfMemory itself allocates nothing, so it may
// be called when an allocation has just failed.
void SetRunPhase(RunPhase phase, const std::string& name = {});

RunPhase CurrentRunPhase();

// Has the console's exit handler write the notice of the phase the run
// stands in to standard error. Once per program.
void InstallRunNotice();

}  // namespace tsfx::frontend

#endif  // TSFX_FRONTEND_RUN_NOTICE_H_
