/*
 * Loads a hex dump into a new database, or adds chosen records of it to an existing one. LoadDump
 * first has CheckDump read the dump to its end line and gather a Survey, so a damaged dump is
 * refused before a database file is touched. BuildDatabase then reads the dump a second time and
 * compares DumpStamps to be sure it is the one checked, while AddRecords works from the records
 * kept in the Survey. Functions that can fail return a message, empty on success. The engine
 * reports through shared status variables, so messages are built from them before clean-up calls,
 * and ResetStatus separates one step from the next.
 */
#include "dump/load.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "engine/core/isam_file.h"
#include "engine/core/names.h"
#include "engine/core/status.h"
#include "engine/data/data_header.h"
#include "engine/isam/isam.h"
#include "platform/codepage/cp437.h"

namespace tsfx::dump {
namespace {

using engine::IsamSuccess;
using engine::SlotClass;

// Reads the engine's status as it stands at the call, so call it before another engine call can
// change that status. The DOS error is added only when there is one: "X cannot be opened (error 5,
// DOS error 3)".
std::string EngineError(const std::string& what) {
  std::string text = what + " (error " + std::to_string(engine::IsamError);
  if (engine::LastDosError != 0) text += ", DOS error " + std::to_string(engine::LastDosError);
  return text + ")";
}

// An engine path as the host names the file: "\\" as "/", and the last
// component as it is on disk, found whatever its case (a new file is made
// in upper case whatever case it was typed in).
std::string HostFileName(std::string path) {
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  const size_t slash = path.rfind('/');
  // The slash stays on the directory, so that "/" remains the root and the name found can be
  // appended directly.
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  // Without a slash, npos + 1 wraps to 0 and the whole path is the name.
  const std::string wanted = platform::Cp437ToUpper(path.substr(slash + 1));
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return path;
  std::string found = path;
  while (const dirent* entry = ::readdir(listing)) {
    // A name on disk that has no CP437 form cannot match and is passed over.
    const std::optional<std::string> dos_name = platform::Utf8ToCp437(entry->d_name);
    if (dos_name && platform::Cp437ToUpper(*dos_name) == wanted) {
      found = (slash == std::string::npos ? "" : dir) + entry->d_name;
      break;
    }
  }
  ::closedir(listing);
  return found;
}

// Reads a file line by line (a line without its end), counting lines; a
// line stays valid until the next call.
class LineReader {
 public:
  // The file is borrowed: the caller keeps it open while lines are read and closes it.
  explicit LineReader(std::FILE* file) : file_(file), buffer_(kChunk) {}
  // False at the end of the file; cut := the last line had no line end.
  bool Next(std::string_view& line, bool& cut) {
    cut = false;
    for (;;) {
      const char* start = buffer_.data() + begin_;
      if (const void* nl = std::memchr(start, '\n', end_ - begin_)) {
        const auto length = static_cast<size_t>(static_cast<const char*>(nl) - start);
        line = std::string_view(start, length);
        begin_ += length + 1;
        ++number_;
        return true;
      }
      // Reached only when no line end is left in the buffer. What remains is handed out once as a
      // cut line; the call after that returns false.
      if (at_end_) {
        if (begin_ == end_) return false;
        line = std::string_view(start, end_ - begin_);
        begin_ = end_;
        ++number_;
        cut = true;
        return true;
      }
      // Keep the start of the line, make room, read on.
      std::memmove(buffer_.data(), start, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
      // After the move the buffer is full only if one line fills it, so it grows with the longest
      // line and not with the file: a line of 3 MiB takes it from 1 to 2 to 4 MiB.
      if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
      const size_t got = std::fread(buffer_.data() + end_, 1, buffer_.size() - end_, file_);
      end_ += got;
      // A read error also returns 0 and looks like the end here; CheckDump asks ferror to tell
      // them apart.
      if (got == 0) at_end_ = true;
    }
  }
  int64_t number() const { return number_; }

 private:
  static constexpr size_t kChunk = 1 << 20;
  std::FILE* file_;
  std::vector<char> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool at_end_ = false;
  int64_t number_ = 0;
};

// What tells one state of the dump from another, for a dump read twice.
struct DumpStamp {
  int64_t size = -1;
  int64_t modified_ns = -1;
  uint64_t inode = 0;
  bool operator==(const DumpStamp&) const = default;
};

DumpStamp StampOf(std::FILE* file) {
  struct stat st {};
  if (::fstat(::fileno(file), &st) != 0) return {};
  // Seconds and nanoseconds are joined into one number, so two writes within the same second can
  // still differ.
  return {static_cast<int64_t>(st.st_size), st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec,
          static_cast<uint64_t>(st.st_ino)};
}

// Closes the dump on every way out of a function. unique_ptr does not call it for a null pointer,
// so a failed fopen needs no special case.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The two ways of choosing add up: a suspect record is taken by the suspect option whatever its
// slot, and other records need a matching choice. Both ends of a range count and run 0 matches
// every run: 9-12@3 takes slot 12 of run 3 but not slot 12 of run 2.
bool Selected(const LoadOptions& options, const DumpLine& line) {
  if (options.suspect && line.slot_class == SlotClass::kSuspect) return true;
  return std::any_of(options.slots.begin(), options.slots.end(), [&](const SlotChoice& choice) {
    return line.slot >= choice.first && line.slot <= choice.last &&
           (choice.run == 0 || choice.run == line.run);
  });
}

// Why the records chosen cannot be added as they are (empty when they can):
// a slot the dump holds more than once (kept by several rebuilds) with no
// run to tell which.
std::string ChoiceAmbiguity(const std::vector<DumpLine>& chosen) {
  // Each record also meets itself in the inner loop, so a count of 1 means its slot is chosen
  // once. Slot 6 chosen from runs 1 and 2 gives a count of 2 and the text "1, 2". Only chosen
  // records are compared, so naming 6@1 settles it.
  for (size_t i = 0; i < chosen.size(); ++i) {
    std::string runs;
    int64_t count = 0;
    for (size_t j = 0; j < chosen.size(); ++j) {
      if (chosen[j].slot != chosen[i].slot) continue;
      if (count > 0) runs += ", ";
      runs += std::to_string(chosen[j].run);
      ++count;
    }
    if (count > 1) {
      const std::string slot = std::to_string(chosen[i].slot);
      return "slot " + slot + " is in the dump " + std::to_string(count) + " times, kept by runs " +
             runs + ": choose one with --slots=" + slot + "@RUN; nothing was written";
    }
  }
  return "";
}

// What a first pass over the dump found.
struct Survey {
  DumpLayout layout;
  // Refers to the header record of the data file, which has a line of its own, not to the first
  // line of the dump.
  bool has_header = false;
  std::vector<uint8_t> header;
  int64_t whole = 0;        // whole records
  bool consecutive = true;  // whole slots 1, 2, 3, ... in order
  bool has_partial = false;
  std::vector<DumpLine> chosen;  // --add: the records selected, in dump order
  DumpStamp stamp;               // the dump as it was checked
};

// Reads and checks the whole dump; "" or why it is refused.
std::string CheckDump(const std::string& path, const LoadOptions& options, Survey& survey) {
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) return path + ": " + std::strerror(errno);
  // Taken before the first line is read, so that a change made during this check also shows when
  // BuildDatabase compares.
  survey.stamp = StampOf(file.get());
  LineReader lines(file.get());
  std::string_view line;
  bool cut = false;
  // The number is that of the line Next returned last, counted from 1, so refuse must be called
  // before reading on.
  auto refuse = [&](const std::string& why) {
    return path + ":" + std::to_string(lines.number()) + ": " + why + "; nothing was written";
  };
  if (!lines.Next(line, cut)) return path + ": empty, not a dump; nothing was written";
  if (cut) return refuse("a cut line");
  if (std::string why = ParseDumpHeader(line, survey.layout); !why.empty()) return refuse(why);
  const bool data_file = survey.layout.kind == SourceKind::kDataFile;
  DumpLine parsed;
  int64_t records = 0;
  int64_t last_slot = 0;
  bool ended = false;
  while (lines.Next(line, cut)) {
    if (cut) return refuse("a cut line (no line end)");
    if (ended) return refuse("a line after the end line");
    if (std::string why = ParseDumpLine(line, survey.layout, parsed); !why.empty()) {
      return refuse(why);
    }
    switch (parsed.kind) {
      case DumpLine::Kind::kHeader:
        // The header record belongs to a data file, comes once, and stands before the records.
        if (!data_file || survey.has_header || records > 0) return refuse("a misplaced header");
        survey.has_header = true;
        survey.header = parsed.bytes;
        break;
      case DumpLine::Kind::kEnd:
        // The checksums vouch for single lines; this count finds lines that are missing
        // altogether.
        if (parsed.count != records) {
          return refuse("the end line counts " + std::to_string(parsed.count) + " records, not " +
                        std::to_string(records));
        }
        ended = true;
        break;
      case DumpLine::Kind::kRecord:
        ++records;
        if (data_file) {
          // Slots of a data file must rise strictly, so a repeated slot is refused too. Gaps are
          // allowed, as in a dump of deleted records alone. A file of kept records may hold a slot
          // several times, once for different runs, and is not held to this order.
          if (parsed.slot <= last_slot) return refuse("slots out of order");
          if (survey.has_partial) return refuse("a record behind the partial one");
        }
        last_slot = parsed.slot;
        if (parsed.slot_class == SlotClass::kPartial) {
          survey.has_partial = true;
        } else {
          ++survey.whole;
          // whole already counts this record, so it is the slot expected here. Slots 1, 2, 4 give
          // 3 against 4 at the third record, and consecutive stays false from then on.
          if (parsed.slot != survey.whole) survey.consecutive = false;
        }
        // Stored as a copy, because parsed is filled anew by the next line.
        if (options.add && Selected(options, parsed)) survey.chosen.push_back(parsed);
        break;
    }
  }
  // Asked before the missing end line, since a failed read ends the loop as well and would be
  // reported as a dump cut short.
  if (std::ferror(file.get())) return path + ": " + std::strerror(errno) + "; nothing was written";
  if (!ended) return refuse("the dump ends without its end line (cut short)");
  // Every slot named alone, and every range, must find a record of the dump.
  for (const SlotChoice& choice : options.slots) {
    // Searching the chosen records is enough: Selected takes a record as soon as one choice
    // matches it.
    const bool found =
        std::any_of(survey.chosen.begin(), survey.chosen.end(), [&](const DumpLine& l) {
          return l.slot >= choice.first && l.slot <= choice.last &&
                 (choice.run == 0 || choice.run == l.run);
        });
    if (!found) {
      std::string named = std::to_string(choice.first);
      if (choice.last != choice.first) named += "-" + std::to_string(choice.last);
      if (choice.run != 0) named += "@" + std::to_string(choice.run);
      return path + " holds no record of " + (choice.last != choice.first ? "slots " : "slot ") +
             named + "; nothing was written";
    }
  }
  return ChoiceAmbiguity(survey.chosen);
}

// The database name without a typed ".DAT".
std::string DatabaseName(const std::string& name) {
  // A name of just ".DAT" is kept as it is, since nothing would be left of it; "stock.dat" becomes
  // "stock".
  if (name.size() > 4) {
    std::string tail = name.substr(name.size() - 4);
    for (char& c : tail) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (tail == ".DAT") return name.substr(0, name.size() - 4);
  }
  return name;
}

std::string BuildDatabase(const std::string& path, const std::string& name, const Survey& survey,
                          std::vector<std::string>& report) {
  const DumpLayout& layout = survey.layout;
  // Done before anything is created, because undo deletes the data and index files by name and
  // must not meet files that were there before.
  for (const char* ext :
       {engine::kDataExtension, engine::kIndexExtension, engine::kJournalExtension}) {
    const std::string file = engine::ForceExtension(name, ext);
    const bool exists = engine::FileExistsByName(file);
    // A failed look is told apart from a plain no before the answer is used.
    if (!IsamSuccess) return EngineError(file + " cannot be looked at");
    if (exists) return file + " exists: tsfx-load makes a new database only; nothing was written";
  }
  // The whole file as it was, or else the live records alone, renumbered.
  const bool whole_file =
      layout.kind == SourceKind::kDataFile && survey.has_header && survey.consecutive;
  engine::CreateDatabase(name, layout.record_length, static_cast<uint16_t>(layout.key_count),
                         layout.keys);
  if (!IsamSuccess) return EngineError("the database cannot be made");
  engine::IsamDatabase* db = nullptr;
  engine::OpenDatabase(db, name, false, false, false, false);
  const std::string data_path = engine::ForceExtension(name, engine::kDataExtension);
  auto undo = [&](const std::string& why) {
    // The message is made first, while the status still tells of the failure; the engine calls
    // below may change it.
    const std::string text = EngineError(why);
    // db is null when the open failed. An open database is let go of before its files are deleted.
    if (db != nullptr) engine::DiscardDatabase(db);
    engine::IsamFile file;
    for (const char* ext : {engine::kDataExtension, engine::kIndexExtension}) {
      engine::InitFile(file, engine::ForceExtension(name, ext));
      engine::DeleteFile(file);
    }
    engine::ResetStatus();
    return text + "; the new files were removed";
  };
  if (!IsamSuccess) return undo("the new database cannot be opened");
  // Unfinished until every record is in.
  engine::SetDatabaseUnfinished(db, true);
  if (!IsamSuccess) return undo("the new database cannot be marked");
  // The dump read again, as it was checked: its checksums are not worked
  // out a second time.
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) return undo(path + ": " + std::strerror(errno));
  // Compared on the file just opened, so a dump replaced under the same path is noticed by its
  // inode, size or time.
  if (!(StampOf(file.get()) == survey.stamp)) return undo(path + " changed while read");
  LineReader lines(file.get());
  std::string_view line;
  bool cut = false;
  (void)lines.Next(line, cut);
  DumpLine parsed;
  std::vector<uint8_t> partial;
  int64_t stored = 0;
  int64_t skipped = 0;
  while (lines.Next(line, cut)) {
    // With the checksum not worked out, a line that fails to parse can only mean that the dump is
    // no longer the one CheckDump accepted.
    if (!ParseDumpLine(line, layout, parsed, /*verify=*/false).empty()) {
      return undo(path + " changed while read");
    }
    if (parsed.kind != DumpLine::Kind::kRecord) continue;
    if (parsed.slot_class == SlotClass::kPartial) {
      // Too short to be inserted as a record; it is held back and written behind the last whole
      // record once the database is closed.
      partial = parsed.bytes;
      continue;
    }
    // Deleted and suspect records are stored too when the whole file is rebuilt, since leaving one
    // out would shift the slots behind it.
    if (!whole_file && parsed.slot_class != SlotClass::kLive) {
      ++skipped;
      continue;
    }
    int32_t record_number = 0;
    engine::InsertRecord(db, record_number, parsed.bytes.data());
    if (!IsamSuccess) return undo("record " + std::to_string(parsed.slot) + " cannot be stored");
    ++stored;
  }
  // Compared again after the last line, for a change made while the records were being stored.
  if (!(StampOf(file.get()) == survey.stamp)) return undo(path + " changed while read");
  // The mark is taken off only after the last insert and the second comparison have succeeded.
  engine::SetDatabaseUnfinished(db, false);
  engine::CloseDatabase(db);
  if (!IsamSuccess) return undo("the new database cannot be closed");
  // The header record and a partial last record as the file had them.
  if (whole_file) {
    // Written straight into the data file, past the database layer, so this waits until
    // CloseDatabase is done and replaces the header it left.
    engine::IsamFile data;
    engine::InitFile(data, data_path);
    bool done = false;
    const auto length = layout.record_length;
    // The steps run in order and the first failure skips the rest. Slot 0 is the header, so the
    // partial record starts at (stored + 1) * length: with 3 records of 24 bytes at offset 96.
    if (!engine::OpenFile(data, /*shared=*/false, /*readOnly=*/false) ||
        !engine::WriteAt(data, 0, length, survey.header.data()) ||
        (!partial.empty() &&
         !engine::WriteAt(data, static_cast<int32_t>((stored + 1) * length),
                          static_cast<int32_t>(partial.size()), partial.data())) ||
        !engine::CommitFile(data, done, /*no_reopen=*/true) || !engine::CloseFile(data)) {
      if (data.is_open()) engine::CloseFile(data);
      return undo("the header record cannot be written");
    }
  }
  report.push_back(
      std::to_string(stored) + (stored == 1 ? " record" : " records") + " loaded into " +
      HostFileName(data_path) +
      (whole_file ? ", every slot in its place, the header as it was" : ", numbered from 1"));
  if (skipped > 0) {
    report.push_back(std::to_string(skipped) +
                     " records not live left out: add them with tsfx-load --add");
  }
  return "";
}

// Why the records chosen are not added (empty when they may be): one of
// them, first four bytes zeroed, is a live record of the database already,
// most likely added before.
std::string AlreadyThere(const std::string& data_path, const Survey& survey) {
  // Relies on checks AddRecords makes before the call: the chosen records are whole, and their
  // length is the slot size of the database.
  engine::IsamFile data;
  engine::InitFile(data, data_path);
  if (!engine::OpenFile(data, /*shared=*/true, /*readOnly=*/true)) {
    return EngineError(data_path + " cannot be opened");
  }
  int64_t size = 0;
  const int64_t length = survey.layout.record_length;
  std::string why;
  // From here on a failure only sets why, which stops the loops and still reaches the close at the
  // end.
  if (!engine::FileSize64(data, size)) why = EngineError(data_path + " cannot be read");
  constexpr int64_t kChunk = 1 << 20;
  // Whole records per read: 43690 of 24 bytes in 1 MiB. At least one, so that a record longer than
  // the chunk still fits the buffer.
  const int64_t per_chunk = std::max<int64_t>(1, kChunk / length);
  // The division drops a partial last record and the 1 taken off is the header: 101 bytes with
  // records of 24 give 4 - 1 = 3 slots.
  const int64_t slots = size / length - 1;
  std::vector<uint8_t> chunk(static_cast<size_t>(per_chunk * length));
  for (int64_t first = 1; why.empty() && first <= slots; first += per_chunk) {
    // The last read is shorter: of 50000 slots, the second one starts at 43691 and takes 6310.
    const int64_t count = std::min(per_chunk, slots - first + 1);
    if (!engine::ReadAtPosition(data, first * length, static_cast<int32_t>(count * length),
                                chunk.data())) {
      why = EngineError(data_path + " cannot be read");
      break;
    }
    for (int64_t i = 0; i < count && why.empty(); ++i) {
      const uint8_t* record = chunk.data() + i * length;
      if (!engine::IsLiveRecord(record)) continue;
      for (const DumpLine& l : survey.chosen) {
        // The first four bytes are left out because AddRecords zeroes them on insertion, so they
        // may differ from those in the dump.
        if (std::equal(l.bytes.begin() + 4, l.bytes.end(), record + 4)) {
          why = "slot " + std::to_string(l.slot) + " of the dump is record " +
                std::to_string(first + i) + " of " + HostFileName(data_path) +
                " already (added before?); nothing was written";
          break;
        }
      }
    }
  }
  engine::CloseFile(data);
  // The message, if there is one, is already made; the caller goes on to open the database with a
  // clean status.
  engine::ResetStatus();
  return why;
}

std::string AddRecords(const std::string& name, const Survey& survey,
                       std::vector<std::string>& report) {
  const std::string data_path = engine::ForceExtension(name, engine::kDataExtension);
  if (survey.chosen.empty()) return "no record of the dump is chosen; nothing was written";
  for (const DumpLine& l : survey.chosen) {
    // A range of slots can take in the partial last record, which has too few bytes to insert.
    if (l.slot_class == SlotClass::kPartial) {
      return "slot " + std::to_string(l.slot) + " is a partial record of " +
             std::to_string(l.bytes.size()) + " bytes, not a whole record; nothing was written";
    }
  }
  // A saved copy beside the data file: a rebuild did not finish, and the
  // recovery it needs may replace the data file with the copy.
  const std::string save_path = engine::ForceExtension(name, engine::kSaveExtension);
  const bool unfinished = engine::FileExistsByName(save_path);
  // Looked at before ResetStatus, which would wipe out the failure.
  if (!IsamSuccess) return EngineError(save_path + " cannot be looked at");
  engine::ResetStatus();
  if (unfinished) {
    return HostFileName(save_path) +
           " is beside the database: a rebuild did not finish. Run tsfx-check " + name +
           " and do what it says (or run tsfx " + name +
           " again) before adding records; nothing was written";
  }
  // The record length the database has, from its header.
  engine::IsamFile data;
  engine::InitFile(data, data_path);
  uint8_t header[engine::data_header::kSize];
  const std::string held =
      data_path + " is held by another program: close it first; nothing was written";
  if (!engine::OpenFile(data, /*shared=*/true, /*readOnly=*/true)) {
    if (engine::LastDosError == platform::dos_error::kSharingViolation) return held;
    return EngineError(data_path + " cannot be opened");
  }
  const bool read = engine::ReadAtPosition(data, 0, engine::data_header::kSize, header);
  engine::CloseFile(data);
  if (!read) return EngineError(data_path + " has no header");
  const engine::DataHeaderFields fields = engine::DecodeDataHeader(header);
  // InsertRecord is given a bare pointer without a length, so records of another size must be
  // turned away here.
  if (fields.SlotSize != survey.layout.record_length) {
    return data_path + " has records of " + std::to_string(fields.SlotSize) + " bytes, the dump " +
           std::to_string(survey.layout.record_length) + "; nothing was written";
  }
  // The last check before the database is opened for writing; up to here files have been opened
  // read-only.
  if (const std::string why = AlreadyThere(data_path, survey); !why.empty()) return why;
  engine::IsamDatabase* db = nullptr;
  engine::OpenDatabase(db, name, false, false, false, false);
  if (!IsamSuccess) {
    if (engine::LastDosError == platform::dos_error::kSharingViolation) {
      // The data file was open to us a moment ago: the index is the one
      // held, unless it opens now.
      const std::string index_path = engine::ForceExtension(name, engine::kIndexExtension);
      engine::ResetStatus();
      engine::IsamFile index;
      engine::InitFile(index, index_path);
      if (engine::OpenFile(index, /*shared=*/false, /*readOnly=*/true)) {
        engine::CloseFile(index);
        return held;
      }
      engine::ResetStatus();
      return HostFileName(index_path) +
             " is held by another program: close it first; nothing was written";
    }
    return EngineError(data_path + " cannot be opened for writing; nothing was written");
  }
  std::vector<uint8_t> record;
  int64_t added = 0;
  std::string failure;
  for (const DumpLine& l : survey.chosen) {
    // Works on a copy, so the chosen record keeps the bytes it had in the dump.
    record = l.bytes;
    // Live, as the owner marks live records.
    std::fill(record.begin(), record.begin() + 4, uint8_t{0});
    int32_t record_number = 0;
    engine::InsertRecord(db, record_number, record.data());
    if (!IsamSuccess) {
      failure = EngineError("slot " + std::to_string(l.slot) + " cannot be added");
      // Stops at the first failure. Unlike BuildDatabase this does not take back what was stored;
      // the number added before is put into the message instead.
      break;
    }
    ++added;
    // Gives the class the record had in the dump, though it is now stored as live, and the number
    // InsertRecord assigned.
    report.push_back("slot " + std::to_string(l.slot) + " (" + engine::SlotClassName(l.slot_class) +
                     ") added as record " + std::to_string(record_number) +
                     (l.run != 0 ? " (kept by run " + std::to_string(l.run) + ")" : std::string()));
  }
  engine::CloseDatabase(db);
  // A failed insert keeps its own message; a failure of the close is reported only when there was
  // none before.
  if (!IsamSuccess && failure.empty()) failure = EngineError(data_path + " cannot be closed");
  if (db != nullptr) engine::DiscardDatabase(db);
  if (!failure.empty()) {
    return failure + " (" + std::to_string(added) + " added before)";
  }
  report.push_back(
      "the index does not hold their keys yet: run the host application's index "
      "rebuild");
  return "";
}

}  // namespace

bool ParseSlotList(const std::string& text, std::vector<std::pair<int64_t, int64_t>>& ranges) {
  std::vector<std::pair<int64_t, int64_t>> parsed;
  size_t start = 0;
  // The <= lets a comma at the end yield one more, empty item, which is refused: after "1," start
  // is 2, equal to the size. For "1" start becomes 2, past the size of 1, and the loop ends.
  while (start <= text.size()) {
    const size_t end = std::min(text.find(',', start), text.size());
    const std::string item = text.substr(start, end - start);
    const size_t dash = item.find('-');
    char* rest = nullptr;
    errno = 0;
    const long long first = std::strtoll(item.c_str(), &rest, 10);
    long long last = first;
    if (item.empty() || rest == item.c_str() || errno != 0) return false;
    if (dash != std::string::npos) {
      // The first number must stop exactly at the first dash: in "9-12" both are at index 1. In
      // "-4" strtoll takes the dash as a sign and runs to the end, so the item is refused.
      if (rest != item.c_str() + dash) return false;
      const char* second = item.c_str() + dash + 1;
      last = std::strtoll(second, &rest, 10);
      if (rest == second || errno != 0) return false;
    }
    // Refuses text left behind the number, slot 0, which is the header, and ranges such as 3-1.
    if (*rest != '\0' || first < 1 || last < first) return false;
    parsed.emplace_back(first, last);
    start = end + 1;
  }
  // Set only once the whole text has parsed; on a refusal the caller's ranges stay as they were.
  ranges = parsed;
  return !ranges.empty();
}

bool ParseSlotChoices(const std::string& text, std::vector<SlotChoice>& choices) {
  std::vector<SlotChoice> parsed;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = std::min(text.find(',', start), text.size());
    const std::string item = text.substr(start, end - start);
    const size_t at = item.find('@');
    std::vector<std::pair<int64_t, int64_t>> range;
    // Without "@", at is npos and the whole item goes to ParseSlotList. That function supplies the
    // slot and range rules; the item holds no comma, so one range comes back.
    if (!ParseSlotList(item.substr(0, at), range) || range.size() != 1) return false;
    SlotChoice choice{range[0].first, range[0].second, 0};
    if (at != std::string::npos) {
      const std::string run = item.substr(at + 1);
      char* rest = nullptr;
      errno = 0;
      choice.run = std::strtoll(run.c_str(), &rest, 10);
      // A second "@" or a letter leaves rest short of the end. Run 0 is refused because a choice
      // without a run is stored as 0, which matches every run.
      if (run.empty() || *rest != '\0' || errno != 0 || choice.run < 1 || choice.run > UINT16_MAX) {
        return false;
      }
    }
    parsed.push_back(choice);
    start = end + 1;
  }
  choices = parsed;
  return !choices.empty();
}

std::string LoadDump(const std::string& dump_path, const std::string& name,
                     const LoadOptions& options, std::vector<std::string>& report) {
  Survey survey;
  if (std::string why = CheckDump(dump_path, options, survey); !why.empty()) return why;
  // Starts the engine part with a clean status, so that the tests of IsamSuccess speak of the
  // calls made from here on.
  engine::ResetStatus();
  const std::string database = DatabaseName(name);
  return options.add ? AddRecords(database, survey, report)
                     : BuildDatabase(dump_path, database, survey, report);
}

}  // namespace tsfx::dump
