// A read-only inspection of a database: what is wrong with its files, and
// what a rebuild would keep and drop.
//
// CheckDatabase looks at every file of a database the way the engine itself
// reads it (the DOS file layer, the data and key section header decoders,
// slot positions, the page pool and the tree checker) and reports facts and
// findings. Every file is opened shared and read-only: the check runs beside
// a program that has the database open, and it never writes a byte to any
// file of the database. Pages it reads pass through the page pool and are
// dropped again before it returns; nothing it reads is ever marked dirty.
//
// The data file: its header against the file's size (slot count against the
// slots present, a partial record at the end), the record length and key
// count against the owner's layout, the modified flag, the free chain walked
// from FirstFree (links out of range, a cycle, FreeCount), and the records a
// rebuild drops (first four bytes not all zero), classified as the rebuild
// classifies them (engine/data/slot_class.h): deleted (on the free chain, or
// cut off from it but starting with a valid free link) or suspect (most
// likely live records whose first bytes were damaged). Every range comes
// from the file's size, in 64 bits; a file beyond what the engine can read
// is reported as such and not read. The index file is checked against the
// owner's key count where the header's is garbled. The index file: whole rows, every
// key section header, every B-tree against the tree checker, and the keys'
// record numbers against the data file. The journal: absent, clean, or
// holding an unfinished change. A saved copy left beside the data file by an
// interrupted rebuild is checked as a data file too, and the two compared.
//
// The engine must be started (the tree checker reads pages through the
// pool). The engine status is reset before returning.
#ifndef TSFX_ENGINE_CHECK_DATABASE_CHECK_H_
#define TSFX_ENGINE_CHECK_DATABASE_CHECK_H_

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/data/key_layout.h"
#include "engine/data/section_descriptor.h"
#include "engine/data/slot_class.h"

namespace tsfx::engine::check {

// What the owner of the database expects of its files. A record length of
// 0 and a key count below 0 are not checked.
struct ExpectedLayout {
  int32_t record_length = 0;
  int key_count = -1;
  KeyLayoutTable keys{};
};

enum class Severity : uint8_t {
  kNote,        // worth knowing, nothing wrong
  kProblem,     // something is wrong
  kUnreadable,  // a file could not be read: the check is incomplete
};

struct Finding {
  Severity severity = Severity::kNote;
  std::string file;            // the file's name as the engine opens it
  std::string code;            // a short stable identifier for scripts
  std::string text;            // one sentence for people
  bool rebuild_fixes = false;  // a rebuild repairs it
};

// How a data file (or the saved copy, of the same format) looks.
struct DataFileFacts {
  std::string path;
  bool present = false;
  bool read = false;  // opened and read to its end
  int64_t size = 0;
  int64_t modified_ns = 0;  // the host's modification time, nanoseconds since 1970
  // The header.
  int32_t first_free = -1;
  int32_t free_count = 0;
  int32_t slot_count = 0;
  int32_t slot_size = 0;
  int key_count = 0;     // byte 16
  uint8_t modified = 0;  // byte 20
  // What the file holds, read with the record length the rebuild uses.
  int32_t record_length = 0;
  int64_t slots_present = 0;   // whole records behind the header record
  int64_t trailing_bytes = 0;  // a partial record at the end
  int64_t chain_length = 0;    // slots reached from FirstFree
  bool chain_intact = true;
  int64_t live = 0;                    // first four bytes zero: a rebuild keeps them
  int64_t deleted = 0;                 // dropped: on the free chain or a valid free link
  int64_t deleted_cut_off = 0;         // ... of them not reached from FirstFree
  int64_t suspect = 0;                 // dropped and kept in NAME.DRP: neither
  bool no_record = false;              // shorter than one header record: nothing to save
  bool beyond_reach = false;           // larger than the engine can read: not read
  bool too_many_to_rebuild = false;    // more live records than a rebuilt file holds
  std::vector<int32_t> suspect_slots;  // the first few
};

struct KeySectionFacts {
  int key = 0;
  SectionDescriptor header;
  bool tree_ok = true;
  std::string problem;
  int32_t pages = 0;
  int depth = 0;
};

struct IndexFileFacts {
  std::string path;
  bool present = false;
  bool read = false;
  int64_t size = 0;
  int32_t row_size = 0;
  int64_t rows = 0;  // whole rows, row 0 included
  std::vector<KeySectionFacts> keys;
};

enum class JournalStatus : uint8_t { kAbsent, kClean, kNothingToUndo, kUnfinished, kUnreadable };

struct JournalFacts {
  std::string path;
  JournalStatus status = JournalStatus::kAbsent;
  int64_t size = 0;
};

// Which of the data file and the saved copy holds the database after an
// interrupted rebuild.
enum class CompleteFile : uint8_t { kNone, kData, kSave };

struct DatabaseCheck {
  DataFileFacts data;
  IndexFileFacts index;
  JournalFacts journal;
  DataFileFacts save;                           // present only when a saved copy was found
  CompleteFile complete = CompleteFile::kNone;  // set when the saved copy is present
  std::vector<Finding> findings;

  bool any(Severity severity) const;
  bool rebuild_advised() const;
  // The file a rebuild would read its records from: the saved copy when it
  // is the complete one (or the only one), else the data file.
  const DataFileFacts& rebuild_source() const;
};

// A record a rebuild would drop: a whole slot, or the partial last record.
struct DroppedRecord {
  int32_t slot = 0;
  bool on_free_chain = false;  // deleted (on the chain or a valid free link)
  std::span<const uint8_t> bytes;
  SlotClass slot_class = SlotClass::kSuspect;
};

struct CheckOptions {
  ExpectedLayout layout;
  // Called now and then while a file is read.
  std::function<void(std::string_view file, int64_t done, int64_t total)> progress;
  // Called with every record a rebuild would drop, in slot order, from the
  // file it would read (rebuild_source()).
  std::function<void(const DroppedRecord&)> dropped;
};

// name: "DATA", "DATA;INDEX" or "DATA;INDEX;SAVE", as the rebuild takes it
// (an extension of the data name is replaced by DAT).
DatabaseCheck CheckDatabase(const std::string& name, const CheckOptions& options);

}  // namespace tsfx::engine::check

#endif  // TSFX_ENGINE_CHECK_DATABASE_CHECK_H_
