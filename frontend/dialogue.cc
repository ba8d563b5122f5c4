#include "frontend/dialogue.h"

#include <string>

#include "engine/isam/isam.h"
#include "frontend/callbacks.h"
#include "frontend/codes.h"
#include "frontend/run_notice.h"
#include "frontend/text_utils.h"
#include "rebuild/rebuild.h"

namespace tsfx::frontend {
namespace {

constexpr uint8_t kSingleHorizontalLine = 196;
constexpr int kBannerRuleLength = 73;
constexpr int kCountFieldWidth = 15;
constexpr int kBlankedLineWidth = 50;

constexpr const char* kIntroduction[] = {
    "",
    "TSFX will rebuild/repair a TARSIL 8.10 or later database.  You should ",
    "run this if you suspect your database has become corrupted (due to disk ",
    "failure or other uncommon problems). ",
    "",
    "The program will rebuild your database (ignoring records flagged for ",
    "deletion), then rebuild the index file structure.  You will need to run",
    "TARSIL when this process completes--selecting the 'REBUILD INDEXES' option",
    "on the Maintenance sub-menu.",
    "",
};

void WriteLine(platform::Console& console, const std::string& text) {
  console.WriteText(text);
  console.WriteLineEnd();
}

void ShowBanner(platform::Console& console) {
  std::string title = "TSFX (TARSIL database repair/rebuild utility)";
  title += Blanks(16);
  title += "Version 3.1";
  WriteLine(console, title);
  WriteLine(console, std::string(kBannerRuleLength, static_cast<char>(kSingleHorizontalLine)));
  for (const char* line : kIntroduction) WriteLine(console, line);
}

// The name of the file of kept records as the disk holds it: the directory
// as typed (the engine finds a directory whatever its case and never renames
// it), the file name in upper case as the engine creates it.
std::string KeptFileAsShown(const std::string& kept_file) {
  std::string shown = kept_file;
  const size_t separator = shown.find_last_of("\\:/");
  const size_t name_start = separator == std::string::npos ? 0 : separator + 1;
  for (size_t i = name_start; i < shown.size(); ++i) {
    shown[i] = static_cast<char>(UpCaseLetter(static_cast<uint8_t>(shown[i])));
  }
  return shown;
}

}  // namespace

int RunTsfx(platform::Console& console, const DialogueOptions& options) {
  const auto standard_error = [&options](const std::string& line) {
    if (options.standard_error) options.standard_error(line);
  };
  // Every way out of the run but through the rebuild stops the engine and
  // leaves no interruption notice.
  const auto end_before_rebuild = [&](const std::string& why) {
    engine::StopEngine();
    SetRunPhase(RunPhase::kOutside);
    if (!why.empty()) standard_error("tsfx: " + why + "; nothing was changed.\n");
    return why.empty() ? kExitSucceeded : kExitFailed;
  };
  FrontEndState state(console);
  SetRunPhase(RunPhase::kDialogue);
  engine::StartEngine(false, kMemoryReserve, 0);
  if (!engine::IsamSuccess) {
    const int16_t error = engine::IsamError;
    WriteLine(console, "Insufficient memory (free RAM).");
    SetRunPhase(RunPhase::kOutside);
    if (options.explain_failures) {
      standard_error("tsfx: IsamError " + std::to_string(error) +
                     ": the engine could not start: its page buffers do not fit beside the "
                     "memory it must leave free. Give the program more memory (ulimit -v). "
                     "Nothing was changed.\n");
    }
    return kExitFailed;
  }
  console.ClearWindow();
  ShowBanner(console);
  // The key pressed is never shown, and the question is erased again.
  console.WriteText("Do you want to continue (y/n)? ");
  state.Answer = options.name.has_value() ? 'Y' : UpCaseLetter(console.ReadKey());
  const bool no_answer = !options.name.has_value() && console.EndOfInput();
  console.WriteText("\r");
  console.ClearToEndOfLine();
  console.WriteText("\r");
  if (no_answer) return end_before_rebuild("the input ended before the question was answered");
  // Any key but y or Y declines.
  if (state.Answer != 'Y') return end_before_rebuild({});
  console.WriteLineEnd();
  console.WriteText("Enter name of database (*.DAT extension is assumed): ");
  std::string typed;
  if (options.name.has_value()) {
    typed = *options.name;
    console.WriteText(typed);
    console.WriteLineEnd();
  } else {
    typed = console.ReadLine();
    if (typed.empty() && console.EndOfInput()) {
      return end_before_rebuild("the input ended before a database name was given");
    }
  }
  if (const std::optional<ControlCharacter> c = FirstControlCharacter(typed)) {
    return end_before_rebuild(ControlCharacterWords(*c));
  }
  state.DatabaseName = DatabaseNameFromInput(typed);
  // The record filter writes the count over the blanks.
  WriteLine(console, "Number of records reclaimed will be followed by report on index prebuild");
  console.WriteLineEnd();
  console.WriteLineEnd();
  console.WriteText(Blanks(kCountFieldWidth) + "<- records added");
  state.RecordsAdded = 0;
  state.KeyCalls = 0;
  state.KeyLayoutTable = host::HostKeyLayoutTable();
  // The cursor is hidden while the rebuild writes its progress.
  console.HideCursor();
  SetRunPhase(RunPhase::kRebuild, state.DatabaseName);
  rebuild::RebuildSettings settings;
  settings.keep_deleted = options.keep_deleted;
  rebuild::RebuildResult kept;
  rebuild::RebuildDatabase(
      state.DatabaseName, host::kRecordLength, host::kKeyCount, state.KeyLayoutTable,
      host::kRecordLength,
      [&state](uint8_t* record, int16_t key_number) {
        return ShowKeyProgress(state, record, key_number);
      },
      [&state](uint8_t* old_record, uint8_t* new_record, uint16_t length) {
        return KeepLiveRecord(state, old_record, new_record, length);
      },
      settings, &kept);
  const bool succeeded = engine::IsamSuccess;
  const int16_t error = engine::IsamError;
  const std::string kept_file = KeptFileAsShown(kept.kept_file);
  // From here an end before the last line (a failed write of the screen, a
  // break) says how the rebuild ended.
  SetRunFinished(
      FinishedNotice(succeeded, error, state.DatabaseName, kept.records_kept, kept_file));
  // A log ends with what a terminal shows: the last count, the last frame.
  FlushProgress(state);
  console.NormalCursor();
  // A failure is reported at the cursor, wherever the rebuild left it.
  if (!succeeded) {
    console.WriteText("Convert failed. IsamError = ");
    WriteLine(console, std::to_string(error));
  }
  // The progress line is blanked, then the closing report.
  std::string blanked_line(1, '\r');
  blanked_line += Blanks(kBlankedLineWidth);
  blanked_line += '\r';
  console.WriteText(blanked_line);
  console.WriteLineEnd();
  console.WriteLineEnd();
  WriteLine(console, "TSFX repair/rebuild complete. Now run TS and reindex file.");
  if (kept.records_kept > 0) {
    WriteLine(console, std::to_string(kept.records_kept) +
                           (kept.records_kept == 1 ? " record" : " records") +
                           " the rebuild dropped kept in " + kept_file +
                           " (tsfx-dump shows them).");
  }
  console.WriteLineEnd();
  // The screen says the same after a failure; a script tells by the status
  // and, where the screen is not in sight, by the line on standard error.
  if (!succeeded && options.explain_failures) {
    standard_error(FailureLine(error, state.DatabaseName));
    // Said once: a failed write of the screen's last bytes adds nothing.
    SetRunFinished({});
  }
  return succeeded ? kExitSucceeded : kExitFailed;
}

}  // namespace tsfx::frontend
