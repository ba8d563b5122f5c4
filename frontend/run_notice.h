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

#include <cstdint>
#include <string>

namespace tsfx::frontend {

enum class RunPhase {
  kOutside,      // no run, or the run is over: no notice
  kDialogue,     // before the rebuild: nothing was changed
  kRebuild,      // the rebuild copies the records: the saved copy holds them all
  kKeyPass,      // the copy is complete and committed; the keys are being built
  kOutOfMemory,  // the rebuild is ending for want of memory
  kFinished,     // the rebuild has returned: the notice says how it ended
};

// The notice for a phase and the database typed (empty for kOutside and
// kFinished, whose notice FinishedNotice makes).
std::string RunNotice(RunPhase phase, const std::string& name);

// The notice of a run whose rebuild has returned, for an end before the
// screen's last lines (a failed write of the screen, a break): whether the
// rebuild completed, from its engine status, and what to do next.
// records_kept and kept_file as the completion line names them.
std::string FinishedNotice(bool succeeded, int16_t error, const std::string& name,
                           int64_t records_kept, const std::string& kept_file);

// Says where the run stands. kRebuild makes the notices of kRebuild,
// kKeyPass and kOutOfMemory for name; kKeyPass and kOutOfMemory themselves
// allocate nothing, so they may be called when an allocation has just failed.
void SetRunPhase(RunPhase phase, const std::string& name = {});

// Enters kFinished with its notice.
void SetRunFinished(const std::string& notice);

RunPhase CurrentRunPhase();

// Has the console's exit handler write the notice of the phase the run
// stands in to standard error. Once per program.
void InstallRunNotice();

}  // namespace tsfx::frontend

#endif  // TSFX_FRONTEND_RUN_NOTICE_H_
