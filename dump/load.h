// Putting records back: a new database built from a dump in the hex form,
// or chosen records of a dump added to an existing database.
//
// The whole dump is read and checked before anything is written: a bad
// checksum, a cut line, a record of the wrong length, slots out of order or
// a missing end line refuse the dump with its line number, and no file is
// made or changed. A new database is never made over an existing data,
// index or journal file. Records are added through the engine's own record
// calls on the database opened for itself alone, so a database that another
// program holds is refused.
#ifndef TSFX_DUMP_LOAD_H_
#define TSFX_DUMP_LOAD_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dump/dump.h"

namespace tsfx::dump {

// Slots first .. last of --slots, of one run of a file of kept records
// (run 0: of any run).
struct SlotChoice {
  int64_t first = 0;
  int64_t last = 0;
  int64_t run = 0;
  bool operator==(const SlotChoice&) const = default;
};

struct LoadOptions {
  bool add = false;
  bool suspect = false;           // --add: every suspect record
  std::vector<SlotChoice> slots;  // --add: these slots
};

// Parses "1,5,9-12"; false when it is not such a list.
[[nodiscard]] bool ParseSlotList(const std::string& text,
                                 std::vector<std::pair<int64_t, int64_t>>& ranges);
// Parses "1,5,9-12,6@1": the slot list, an item of it followed by @RUN
// taken from that run only; false when it is not such a list.
[[nodiscard]] bool ParseSlotChoices(const std::string& text, std::vector<SlotChoice>& choices);

// Loads dump_path into the database name. Returns "" on success, else why
// (nothing changed); what was done goes to report, a line each.
std::string LoadDump(const std::string& dump_path, const std::string& name,
                     const LoadOptions& options, std::vector<std::string>& report);

}  // namespace tsfx::dump

#endif  // TSFX_DUMP_LOAD_H_
