/*
 * Looks up an engine code in one constant table and prints its words in three forms. ExplainCode
 * finds the row; ExplanationText prints it with the NAME placeholders left in, FailureLine sends
 * it through WithNames, which puts in real file names quoted by ShellWord, and CodeTableRoff walks
 * the rows and escapes them for roff. The functions share no changing state, so they can be called
 * in any order. The rows carry no closing full stop, because the printers add it after whatever
 * they append.
 */
#include "frontend/codes.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

#include "engine/core/names.h"
#include "engine/core/status.h"

namespace tsfx::frontend {
namespace {

// Shared by the rows for faults a user cannot mend. Like the other texts of the table it ends
// without a full stop and may use NAME, since it goes through WithNames.
constexpr std::string_view kInternal =
    "An internal fault of the program: report it. tsfx-check NAME says in what state the files "
    "are";
// For codes that need a row because the engine names them, although a rebuild does not raise them.
constexpr std::string_view kNotFromTsfx =
    "tsfx itself never reports this code (it belongs to operations the rebuild does not use)";
constexpr std::string_view kMemory =
    "Give the program more memory (a larger address-space limit, ulimit -v) and run tsfx again; "
    "nothing was lost: tsfx-check NAME says what the run left";

// One row per code. A new code is one more row here.
constexpr CodeText kCodes[] = {
    {engine::kErrLogBase,
     "the duplicate-key log NAME.MSG could not be written: 9500 + n holds the run time's I/O "
     "error n (2 a missing file, 3 a missing directory, 5 no access, 101 a full disk, 152 a "
     "drive not ready)",
     "Make NAME.MSG writable (or make room on its disk) and run tsfx again; tsfx-check NAME says "
     "what the rebuild left"},
    {engine::kErrPathNotFound,
     "a directory on the path of a file of the database does not exist (or a file was to move "
     "to another file system)",
     "Check the directories of the name typed; NAME.DAT, NAME.IX and NAME.SAV must lie in one "
     "directory of one file system. Nothing was changed"},
    {engine::kErrTooManyOpenFiles, "too many open files: the process may open no more files",
     "Raise the limit of open files (ulimit -n) and run tsfx again"},
    {engine::kErrFileNotFound, "a file of the database was not found",
     "Check the name typed and the directory; tsfx-check NAME lists the files it finds"},
    {engine::kErrInvalidHandle, "a file was used through a handle that is not open", kInternal},
    {engine::kErrInvalidAccess, "a file was opened with an access mode that is refused", kInternal},
    {engine::kErrTooFewPageBuffers, "fewer than six index page buffers fit in the memory left",
     kMemory},
    {engine::kErrInsertRecordRolledBack,
     "a record insertion failed and the journal undid it: the database is as it was", kNotFromTsfx},
    {engine::kErrRemoveRecordRolledBack,
     "a record removal failed and the journal undid it: the database is as it was", kNotFromTsfx},
    {engine::kErrInsertKeyRolledBack,
     "a key insertion failed and the journal undid it: the database is as it was", kNotFromTsfx},
    {engine::kErrRemoveKeyRolledBack,
     "a key removal failed and the journal undid it: the database is as it was", kNotFromTsfx},
    {engine::kErrCannotOpenDatabase,
     "the database could not be opened: NAME.IX could not be opened, or NAME.DAT is marked as "
     "not closed properly",
     "Run tsfx-check NAME: a data file marked as not closed properly is repaired by a rebuild"},
    {engine::kErrRecordTooShort, "a record length below the minimum", kNotFromTsfx},
    {engine::kErrNoMemoryForSections, "no memory for the key section descriptors", kMemory},
    {engine::kErrTooManyKeys, "more than 8 keys", kNotFromTsfx},
    {engine::kErrBadKeyLength, "a key length outside 1 to 30", kNotFromTsfx},
    {engine::kErrBadKeyCount,
     "the header of NAME.DAT counts more than 8 keys: the header is damaged",
     "Run tsfx-check NAME; a rebuild writes a new header"},
    {engine::kErrShortRead,
     "a file ended before the bytes asked for: it is shorter than its header says",
     "Run tsfx-check NAME: it says which file is short and what a rebuild keeps"},
    {engine::kErrShortWrite, "a write was cut short: the disk (or a quota) is full",
     "Make room on the file system of NAME.DAT (a rebuild needs about as much again as "
     "NAME.DAT holds) and run tsfx again; tsfx-check NAME says what the run left"},
    {engine::kErrNotRegistered, "a database that is not open was closed", kInternal},
    {engine::kErrNoMemoryForHandle, "no memory for a database handle", kMemory},
    {engine::kErrNoMemoryForRegistry, "no memory for the list of open databases", kMemory},
    {engine::kErrDriveNotReady,
     "the device holding a file of the database did not answer (drive not ready: a medium "
     "removed, a device failing)",
     "Check the device and its connection, then run tsfx-check NAME"},
    {engine::kErrBadPageSize,
     "a key section header of NAME.IX gives a page size that holds no whole key: the index file "
     "is damaged",
     "A rebuild writes a new NAME.IX; tsfx-check NAME says what else is wrong"},
    {engine::kErrBadSectionHeader,
     "a key section header of NAME.IX is not valid: the index file is damaged",
     "A rebuild writes a new NAME.IX; tsfx-check NAME says what else is wrong"},
    {engine::kErrKeyTooLong, "a key longer than its key length", kNotFromTsfx},
    {engine::kErrBadRecordNumber, "a record number outside the data file's slots", kNotFromTsfx},
    {engine::kErrDosFailure,
     "the system refused a file operation (no permission, a read-only file system, a file that "
     "another program holds, or a device failure)",
     "Check that NAME.DAT and its directory may be written, that the file system is not "
     "read-only and that no other program uses the database; then run tsfx again. tsfx-check "
     "NAME says what the run left"},
    {engine::kErrCannotDuplicateHandle, "a file handle could not be duplicated to commit a file",
     "Raise the limit of open files (ulimit -n) and run tsfx again"},
    {engine::kErrJournalClose, "a file of the database failed while it was flushed or closed",
     "Run tsfx-check NAME: it says what the run left and the commands that recover"},
    {engine::kErrBadKeyNumber, "a key number outside the database's keys", kInternal},
    {engine::kErrFreeChainDamaged, "the chain of free slots of a data file is damaged",
     "A rebuild writes a data file with a fresh chain; tsfx-check NAME shows where it breaks"},
    {engine::kErrJournalReplay, "the journal NAME.DIA could not be replayed",
     "Keep copies of NAME.DIA, NAME.DAT and NAME.IX, then run tsfx-check NAME"},
    {engine::kErrKeyNotFound, "a key to be removed was not found", kNotFromTsfx},
    {engine::kErrDuplicateKey, "a key that is already stored (a duplicate)",
     "A record refused for a duplicate key is written to NAME.MSG; nothing is lost"},
    {engine::kErrReadOnlyDosFailure, "a file operation failed on a database opened read-only",
     kNotFromTsfx},
    {engine::kErrCannotRename,
     "NAME.DAT could not be renamed to NAME.SAV: it is read-only, a directory or a device, or "
     "its directory may not be written",
     "Make NAME.DAT a plain file that may be written, in a directory that may be written, and "
     "run tsfx again. Nothing was changed"},
    {engine::kErrNothingToRebuild,
     "nothing to rebuild: there is no NAME.DAT, no NAME.SAV and no save name of its own",
     "Check the name typed and the directory (the name is found whatever its case; .DAT may be "
     "left out). Nothing was changed"},
    {engine::kErrNoMemoryForRecord, "no memory for a record buffer", kMemory},
    {engine::kErrRecordTooLong, "a record length above 65535", kNotFromTsfx},
    {engine::kErrNoMemoryForCopy, "no memory for the buffer of a file copy", kMemory},
    {engine::kErrRollbackReadOnly, "a journal rollback was refused on a database opened read-only",
     kNotFromTsfx},
    {engine::kErrUnfinishedJournal,
     "the journal NAME.DIA holds an unfinished change that cannot be undone",
     "Keep copies of NAME.DIA, NAME.DAT and NAME.IX; tsfx-check NAME says what the journal "
     "holds"},
    {engine::kErrBadDatabaseHandle, "an invalid database handle", kInternal},
    {engine::kErrEngineBusy, "the engine was busy", kInternal},
    {engine::kErrEngineStarted, "the engine was started twice", kInternal},
    {engine::kErrEngineNotStarted, "the engine was not started", kInternal},
    {engine::kErrStoppedByHook, "the rebuild was stopped by its progress hook", kNotFromTsfx},
    {engine::kErrSavedCopyExists,
     "both NAME.SAV and NAME.DAT exist: an earlier rebuild was interrupted",
     "Run tsfx-check NAME: it says which of the two is complete and prints the commands that "
     "recover (mostly: delete the new NAME.DAT and NAME.IX, then run tsfx again). Nothing was "
     "changed"},
    {engine::kErrNameTooLong,
     "the name is too long: a file name with its extension would pass 64 characters (or the "
     "name 192)",
     "Run tsfx in the directory of the database and type a shorter name. Nothing was changed"},
    {engine::kErrSavedCopyChanged,
     "NAME.SAV changed while it was copied (another program wrote to it); it is kept with "
     "everything it holds",
     "Close every program that uses the database, then follow tsfx-check NAME"},
    {engine::kErrNoMoreKeys, "a key cursor found no more keys", kNotFromTsfx},
    {engine::kErrAmbiguousName,
     "two files match one name of the database whatever their case (NAME.DAT beside name.dat; "
     "the same for NAME.IX, NAME.SAV, NAME.DIA, NAME.MSG and NAME.DRP); neither is touched",
     "Rename the file that belongs to another database and run tsfx again. Nothing was changed"},
    {engine::kErrFileTooLarge,
     "NAME.DAT (or NAME.SAV) is longer than the engine can read (2 GiB less one byte)",
     "It cannot be rebuilt; tsfx-dump and tsfx-check read no further either. Nothing was "
     "changed"},
    {engine::kErrFileInUse,
     "another program has NAME.DAT (or NAME.SAV) open, with or without a lock",
     "Close it (fuser NAME.DAT names it) and run tsfx again. Nothing was changed"},
    {engine::kErrSavedCopyOpened,
     "another program opened NAME.SAV while it was copied; it is kept with everything it holds",
     "Close every program that uses the database, then follow tsfx-check NAME"},
    {engine::kErrSavedCopyUnusable,
     "there is no NAME.DAT, and NAME.SAV is no file this program can read and write (a "
     "directory, a device, no permission)",
     "Make NAME.SAV a plain file this user may read and write, and run tsfx again. Nothing was "
     "changed"},
    {engine::kErrNoHostMemory, "the system had no memory left for a file operation", kMemory},
    {engine::kErrKeptRecordsNotWritten,
     "the records the rebuild drops that may be data could not be written in full to NAME.DRP "
     "(a full disk, no write access); NAME.SAV is kept with every record",
     "Make room on the disk (or make NAME.DRP writable), then follow tsfx-check NAME: delete the "
     "new NAME.DAT and NAME.IX and run tsfx again"},
    {engine::kErrKeptFileForeign,
     "NAME.DRP is no file of kept records of this database (another file, or another record "
     "length); it is left as it is, and nothing was changed",
     "Move NAME.DRP aside (its records are never overwritten) and run tsfx again"},
    {engine::kErrKeyCountAtLimit,
     "a key section's stored key count is at the end of its range: the index header is damaged",
     "Run tsfx: the rebuild makes a new, empty NAME.IX for the host application to rebuild"},
    {engine::kErrDamagedIndexPage, "a page of the index file NAME.IX is damaged",
     "Run tsfx: the rebuild makes a new, empty NAME.IX for the host application to rebuild"},
};

// True from 9501 up to the last number before kErrPathNotFound, the next code in the table. 9500
// itself has a row but carries no I/O error, so it is left out and the printers add no number to
// it. A new code placed between the two would be taken for a log failure.
bool IsLogCode(int code) { return code > engine::kErrLogBase && code < engine::kErrPathNotFound; }

// Roff text: backslashes and hyphens escaped.
std::string Roff(std::string_view text) {
  std::string out;
  // The escapes go to a separate string, so an added backslash is not escaped in turn. tsfx-check
  // becomes tsfx\-check, which roff sets as a minus sign and not as a typographic hyphen.
  for (const char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

std::string Capitalised(std::string_view text) {
  std::string out(text);
  // The distance between small and capital letters in ASCII is 32. Texts that begin with NAME.DAT,
  // or that are empty, come back unchanged, and the explicit range keeps the result independent of
  // the locale.
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 32);
  return out;
}

}  // namespace

// A view of the constant array, not a copy: it stays valid for the whole run, as do the string
// views in its rows.
std::span<const CodeText> CodeTable() { return kCodes; }

// Accepts any int. For a log code the row that comes back holds 9500, not the number asked for, so
// a caller that wants the I/O error printed has to keep its own code.
std::optional<CodeText> ExplainCode(int code) {
  // 9601 becomes 9500 here, because one row serves the whole range.
  if (IsLogCode(code)) code = engine::kErrLogBase;
  const auto* row = std::find_if(std::begin(kCodes), std::end(kCodes),
                                 [code](const CodeText& c) { return c.code == code; });
  if (row == std::end(kCodes)) return std::nullopt;
  return *row;
}

// The row and the code are not checked against each other: pass the row ExplainCode gave for this
// same code. For 9601 that is the row of 9500; the head still shows 9601, and the first sentence
// ends with (here I/O error 101). NAME stays as it is, since no database is known here.
std::string ExplanationText(const CodeText& row, int code) {
  std::string text = "IsamError " + std::to_string(code) + ": " + Capitalised(row.what);
  if (IsLogCode(code)) {
    text += " (here I/O error " + std::to_string(code - engine::kErrLogBase) + ")";
  }
  // Closes the first sentence after the optional I/O error, which is why the row must not bring
  // its own full stop.
  text += ".\nWhat to do: ";
  text += row.way_out;
  text += ".\n";
  return text;
}

// A code without a row still gives a usable line, with a general hint in place of the table's
// words. The I/O error is worked out from code, not from the row, whose code is 9500 for the whole
// log range.
std::string FailureLine(int code, const std::string& name) {
  const std::optional<CodeText> row = ExplainCode(code);
  std::string line = "tsfx: IsamError " + std::to_string(code);
  if (!row.has_value()) {
    return line + ": a code without words; tsfx-check " + ShellWord(name) +
           " says what the run left\n";
  }
  line += ": " + WithNames(row->what, name);
  if (IsLogCode(code)) {
    line += " (here I/O error " + std::to_string(code - engine::kErrLogBase) + ")";
  }
  return line + ". " + WithNames(row->way_out, name) + ".\n";
}

// First builds the real name for each placeholder, then copies the words from left to right and
// swaps placeholders as they turn up. The letters around a match are not looked at, so NAME inside
// a longer capital word would be swapped too; the table's texts must use it for nothing else.
std::string WithNames(std::string_view words, const std::string& name) {
  std::string data;
  std::string rest;
  std::string index;
  std::string save;
  engine::SplitDatabaseName(name, data, rest);
  engine::SplitDatabaseName(rest, index, save);
  // One pass, so that a name holding "NAME" is never replaced again.
  const std::pair<std::string_view, std::string> names[] = {
      {"NAME.DAT", ShellWord(engine::ForceExtension(data, engine::kDataExtension))},
      {"NAME.IX", ShellWord(engine::ForceExtension(index, engine::kIndexExtension))},
      {"NAME.SAV", ShellWord(engine::ForceExtension(save, engine::kSaveExtension))},
      {"NAME.DIA", ShellWord(engine::ForceExtension(data, engine::kJournalExtension))},
      {"NAME.MSG", ShellWord(engine::ForceExtension(data, engine::kLogExtension))},
      {"NAME", ShellWord(name)},
  };
  std::string text;
  for (size_t at = 0; at < words.size();) {
    // The first entry that fits wins, so the bare NAME has to stay last in names: ahead of the
    // others it would match the start of NAME.DAT and leave .DAT behind the quoted name.
    const auto* match = std::find_if(std::begin(names), std::end(names), [&](const auto& n) {
      return words.substr(at).starts_with(n.first);
    });
    if (match == std::end(names)) {
      text += words[at++];
    } else {
      text += match->second;
      // Steps over the placeholder in words, whatever the length of the text put in. With the name
      // MYNAME and the words "NAME.DAT NAME", at goes 0, 8, 9, 13 and the result is MYNAME.DAT
      // MYNAME.
      at += match->first.size();
    }
  }
  return text;
}

// Quotes the word as a whole or not at all. A blank, a semicolon or a non-ASCII byte brings the
// quotes on; an empty word gives '' so that the shell still sees an argument.
std::string ShellWord(std::string_view word) {
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '/' || c == '-' || c == ':';
  });
  if (plain) return std::string(word);
  std::string quoted = "'";
  // Nothing can be escaped inside single quotes, so an apostrophe closes them, follows as \' and
  // opens them again: it's comes out as 'it'\''s'. Both branches make a std::string to give the
  // conditional one type.
  for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// A test compares this output with the manual page byte for byte, so a change to the layout or to
// a row's words also calls for an updated page.
std::string CodeTableRoff() {
  std::string out;
  for (const CodeText& row : kCodes) {
    // .TP takes the next line as the tag of an entry, here the code in bold, and the lines after
    // it as the body.
    out += ".TP\n.B ";
    // The first row stands for a range, so its tag is a formula instead of one number.
    out += row.code == engine::kErrLogBase ? std::string("9500 + n") : std::to_string(row.code);
    // Both texts start a line of their own, and roff reads a line that begins with a full stop or
    // an apostrophe as a request, so no row's text may begin with one.
    out += "\n" + Roff(Capitalised(row.what)) + ".\n" + Roff(row.way_out) + ".\n";
  }
  return out;
}

}  // namespace tsfx::frontend
