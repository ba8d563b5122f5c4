/*
 * Keeps a ready-made message for each phase of a run and writes the one that fits when the program
 * exits early. InstallRunNotice makes the dialogue's text and registers the writer; SetRunPhase
 * and SetRunFinished make the other texts as the run proceeds. The writer and these functions
 * share the phase and the notice buffers. A text is stored before the phase that selects it is
 * entered, so an exit in between still finds a complete message.
 */
#include "frontend/run_notice.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "frontend/codes.h"
#include "platform/console/console.h"

namespace tsfx::frontend {
namespace {

constexpr int kStandardError = 2;

// A notice's text, made ahead; a longer one is cut at a line end of its own.
struct Notice {
  // Holds no terminating zero; length alone says how much is written.
  std::array<char, 1024> text{};
  size_t length = 0;

  void Set(const std::string& s) {
    // One byte is kept back for the line end of a cut text. A text of 1023 bytes fits whole; one
    // of 2000 is cut to 1023 and gets "\n" as byte 1024.
    length = std::min(s.size(), text.size() - 1);
    std::memcpy(text.data(), s.data(), length);
    if (length < s.size()) text[length++] = '\n';
  }
};

// Plain data, so that nothing of it is destroyed before the exit handler
// that reads it runs.
volatile RunPhase phase = RunPhase::kOutside;
Notice dialogue_notice;
Notice rebuild_notice;
Notice key_pass_notice;
Notice out_of_memory_notice;
Notice finished_notice;

// Works only on the fixed buffers and calls write directly, so it needs neither the heap nor a
// stdio stream while the program is exiting.
void WriteRunNotice() noexcept {
  const Notice* notice = nullptr;
  switch (phase) {
    case RunPhase::kOutside:
      return;
    case RunPhase::kDialogue:
      notice = &dialogue_notice;
      break;
    case RunPhase::kRebuild:
      notice = &rebuild_notice;
      break;
    case RunPhase::kKeyPass:
      notice = &key_pass_notice;
      break;
    case RunPhase::kFinished:
      notice = &finished_notice;
      break;
    case RunPhase::kOutOfMemory:
      notice = &out_of_memory_notice;
      break;
  }
  // Cleared before writing, so a second call returns at once and the notice is not repeated.
  phase = RunPhase::kOutside;
  const char* next = notice->text.data();
  size_t left = notice->length;
  while (left > 0) {
    // write may take only part of the text, so the loop goes on from where it stopped. An error or
    // a count of zero ends it, as there is nowhere left to report to.
    const ssize_t n = write(kStandardError, next, left);
    if (n <= 0) return;
    next += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

std::string RunNotice(RunPhase run_phase, const std::string& name) {
  // Shared by the kRebuild and kOutOfMemory texts, where the records may still be only in the
  // saved copy. The key pass has its own advice, because that copy is gone by then.
  const std::string check = "Run " + WithNames("tsfx-check NAME", name) +
                            ": it says what the run left and the commands that recover (until "
                            "the copy is complete, " +
                            WithNames("NAME.SAV", name) + " holds every record).\n";
  switch (run_phase) {
    case RunPhase::kOutside:
    case RunPhase::kFinished:
      return {};
    case RunPhase::kDialogue:
      return "tsfx: interrupted before the rebuild began; nothing was changed.\n";
    case RunPhase::kRebuild:
      return "tsfx: the rebuild of " + WithNames("NAME", name) + " was interrupted. " + check;
    case RunPhase::kKeyPass:
      // The data file was committed and the saved copy deleted before the
      // first key: only the index and the release of duplicates are missing.
      return "tsfx: the rebuild of " + WithNames("NAME", name) +
             " was interrupted while it built the index: " + WithNames("NAME.DAT", name) +
             " holds every record the rebuild keeps, its index does not. Run " +
             WithNames("tsfx NAME", name) + " again to build the index (" +
             WithNames("tsfx-check NAME", name) + " says what the run left).\n";
    case RunPhase::kOutOfMemory:
      return "tsfx: the rebuild of " + WithNames("NAME", name) +
             " ran out of memory and was stopped. " + check;
  }
  // Reached only for a value outside the enumeration.
  return {};
}

std::string FinishedNotice(bool succeeded, int16_t error, const std::string& name,
                           int64_t records_kept, const std::string& kept_file) {
  // A failed rebuild gives the failure line alone; the count and the file of kept records are not
  // used.
  if (!succeeded) return FailureLine(error, name);
  std::string notice = "tsfx: the rebuild of " + WithNames("NAME", name) +
                       " is complete; only the screen's last lines are missing. Now run TS and "
                       "reindex file.";
  // With no records kept the sentence is left out; 1 gives "1 record", 2 gives "2 records".
  if (records_kept > 0) {
    notice += " " + std::to_string(records_kept) + (records_kept == 1 ? " record" : " records") +
              " the rebuild dropped kept in " + ShellWord(kept_file) + " (tsfx-dump shows them).";
  }
  return notice + "\n";
}

void SetRunPhase(RunPhase run_phase, const std::string& name) {
  // The later texts are made now, while memory can still be had, because entering kKeyPass or
  // kOutOfMemory must not allocate. Those phases therefore show the name given here, and a name
  // passed with them is ignored.
  if (run_phase == RunPhase::kRebuild) {
    rebuild_notice.Set(RunNotice(RunPhase::kRebuild, name));
    key_pass_notice.Set(RunNotice(RunPhase::kKeyPass, name));
    out_of_memory_notice.Set(RunNotice(RunPhase::kOutOfMemory, name));
  }
  // Last on purpose: if making a text throws, the run stays in its former phase with that phase's
  // notice.
  phase = run_phase;
}

void SetRunFinished(const std::string& notice) {
  finished_notice.Set(notice);
  phase = RunPhase::kFinished;
}

RunPhase CurrentRunPhase() { return phase; }

void InstallRunNotice() {
  // This text holds no name, so it can be made before one is typed. SetRunPhase does not make it,
  // so without this call the dialogue's notice would be empty.
  dialogue_notice.Set(RunNotice(RunPhase::kDialogue, {}));
  platform::SetExitNotice(WriteRunNotice);
}

}  // namespace tsfx::frontend
