/*
 * Runs single record and key operations on a small database and parses its files straight from
 * their bytes, so that two states can be compared. A step goes through RunJournalStep to the
 * engine, and its outcome is left in IsamSuccess. TakeSnapshot reads the host files, first the
 * data slots and then the index, where the sizes of the key sections must be added up before a
 * page can be found. A file that does not parse is reported in the snapshot's problem text, and
 * SnapshotDifference puts the first mismatch into words. The remaining functions save and restore
 * the files or build the expected bytes of journal records from them.
 */
#include "testing/journal_scenario.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>

#include "engine/btree/btree.h"
#include "engine/isam/isam.h"
#include "testing/engine_test_support.h"

namespace tsfx::engine::testing {
namespace {

// A page starts with a two-byte ItemCount and a four-byte LeftChild; the items follow at offset 6.
constexpr int kPageHead = 6;
constexpr int kMaxItems = 62;

void AppendUint16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

// The value is shifted as unsigned, low byte first, so the chain end -1 becomes four 0xFF bytes.
void AppendInt32(std::vector<uint8_t>& out, int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(u >> shift));
}

int32_t Int32At(const std::vector<uint8_t>& bytes, size_t offset) {
  return GetInt32(&bytes[offset]);
}

// Checks no bounds: the caller must know that offset + count lies within bytes.
std::vector<uint8_t> Slice(const std::vector<uint8_t>& bytes, size_t offset, size_t count) {
  return {bytes.begin() + static_cast<std::ptrdiff_t>(offset),
          bytes.begin() + static_cast<std::ptrdiff_t>(offset + count)};
}

// Follows a free chain whose links sit at position(slot); stops with a
// problem on a bad link, a loop or a short file.
template <typename Position>
std::vector<std::pair<int32_t, int32_t>> WalkFreeChain(const std::vector<uint8_t>& file,
                                                       int32_t first, int32_t slot_count,
                                                       Position position, const std::string& what,
                                                       std::string& problem) {
  std::vector<std::pair<int32_t, int32_t>> chain;
  std::set<int32_t> seen;
  for (int32_t slot = first; slot != -1;) {
    // Slot 0 is refused because the header lies there, and a slot met twice means a loop that
    // would never reach -1. The links gathered so far are still returned.
    if (slot < 1 || slot > slot_count || !seen.insert(slot).second) {
      problem = what + ": bad free chain link " + std::to_string(slot);
      break;
    }
    const int64_t at = position(slot);
    if (at + 4 > static_cast<int64_t>(file.size())) {
      problem = what + ": free slot " + std::to_string(slot) + " beyond the file";
      break;
    }
    const int32_t link = Int32At(file, static_cast<size_t>(at));
    chain.emplace_back(slot, link);
    slot = link;
  }
  return chain;
}

// Where one key's pages lie within an index row. A row holds one page of each key side by side, so
// start is the offset inside the row and size the width of this key's part.
struct SectionLayout {
  int32_t start = 0;
  int32_t size = 0;
  int key_length = 0;
};

// Collects the used part of each page reachable from the given one, parent before children. The
// shared problem text stops the whole recursion: once it is set, the calls still to come return at
// once.
void WalkTree(const std::vector<uint8_t>& index, const SectionLayout& layout, int32_t row_size,
              int32_t slot_count, int32_t page, DatabaseSnapshot::KeySection& out,
              const std::string& what, std::string& problem) {
  if (page == 0 || !problem.empty()) return;
  // A page already collected is refused as well, which catches a loop or a page with two parents
  // and bounds the recursion.
  if (page < 1 || page > slot_count || out.pages.count(page) != 0) {
    problem = what + ": bad page number " + std::to_string(page);
    return;
  }
  // Row 0 holds the section headers, so page n lies in row n. With rows of 3484 bytes and a
  // section starting at 1060, page 3 is at 3 * 3484 + 1060 = 11512.
  const int64_t at = int64_t{page} * row_size + layout.start;
  if (at + kPageHead > static_cast<int64_t>(index.size())) {
    problem = what + ": page " + std::to_string(page) + " beyond the file";
    return;
  }
  const int count = GetUint16(&index[static_cast<size_t>(at)]);
  const int item_size = layout.key_length + 9;
  // With 8-byte keys an item takes 17 bytes, so a page of three items uses 6 + 3 * 17 = 57 bytes.
  const int64_t used = kPageHead + int64_t{count} * item_size;
  // The count comes from the file and must be checked before it sizes the slice. A reachable page
  // without items counts as damage too; an empty tree has root page 0 instead.
  if (count < 1 || count > kMaxItems || at + used > static_cast<int64_t>(index.size())) {
    problem =
        what + ": page " + std::to_string(page) + " holds " + std::to_string(count) + " items";
    return;
  }
  // Stored before the descent, so that a child pointing back to this page is found in out.pages.
  out.pages[page] = Slice(index, static_cast<size_t>(at), static_cast<size_t>(used));
  WalkTree(index, layout, row_size, slot_count, Int32At(index, static_cast<size_t>(at + 2)), out,
           what, problem);
  for (int i = 1; i <= count; ++i) {
    // Items count from 1, and the child page of an item is the four bytes at its offset 4.
    const auto item = static_cast<size_t>(at + kPageHead + int64_t{i - 1} * item_size);
    WalkTree(index, layout, row_size, slot_count, Int32At(index, item + 4), out, what, problem);
  }
}

std::string DescribeDataHeader(const std::vector<uint8_t>& h) {
  if (h.size() < 21) return "(short)";
  std::ostringstream out;
  out << "FirstFree " << Int32At(h, 0) << " FreeCount " << Int32At(h, 4) << " SlotCount "
      << Int32At(h, 8) << " SlotSize " << Int32At(h, 12) << " keys " << int{h[16]} << " modified "
      << int{h[20]};
  return out.str();
}

std::string DescribeKeyHeader(const std::vector<uint8_t>& h) {
  if (h.size() < 26) return "(short)";
  std::ostringstream out;
  out << "FirstFree " << Int32At(h, 0) << " FreeCount " << Int32At(h, 4) << " SlotCount "
      << Int32At(h, 8) << " SlotSize " << Int32At(h, 12) << " RootPage " << Int32At(h, 16)
      << " dup " << int{h[20]} << " StoredKeyCount " << Int32At(h, 22);
  return out.str();
}

std::string DescribeBytes(const std::vector<uint8_t>& bytes) {
  std::ostringstream out;
  out << bytes.size() << " bytes:";
  for (size_t i = 0; i < bytes.size() && i < 24; ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, " %02x", bytes[i]);
    out << hex;
  }
  if (bytes.size() > 24) out << " ...";
  return out.str();
}

// Reports entries missing or changed, in ascending number, before looking for extra ones; an empty
// string means the maps are equal.
template <typename Map>
std::string MapDifference(const Map& expected, const Map& actual, const std::string& what) {
  for (const auto& [number, bytes] : expected) {
    auto it = actual.find(number);
    if (it == actual.end()) return what + " " + std::to_string(number) + " is missing";
    if (it->second != bytes) {
      return what + " " + std::to_string(number) + " differs: expected " + DescribeBytes(bytes) +
             ", got " + DescribeBytes(it->second);
    }
  }
  for (const auto& [number, bytes] : actual) {
    if (expected.count(number) == 0) return what + " " + std::to_string(number) + " is extra";
  }
  return "";
}

std::string ChainText(const std::vector<std::pair<int32_t, int32_t>>& chain) {
  std::string text;
  for (const auto& [slot, link] : chain) {
    text += std::to_string(slot) + "->" + std::to_string(link) + " ";
  }
  return text.empty() ? "(empty)" : text;
}

}  // namespace

// The table counts from 0 while key numbers count from 1, so table[0] describes key 1.
KeyLayoutTable JournalKeyLayout() {
  KeyLayoutTable table{};
  table[0] = {8, true};
  table[1] = {30, false};
  return table;
}

// Texts stay distinct for n from 0 to 100002, as 7919 and 100003 share no factor. For n = 1, key 1
// gives "007919" and key 2 "KEY-007919-A"; n = 13 wraps round to 002944. Key 2 is at most 4 + 6 +
// 1 + 18 = 29 characters, within its 30 bytes.
std::string JournalKeyText(int key, int32_t n) {
  // A scrambled order, so that insertions land all over the tree.
  const int32_t scrambled = (n * 7919) % 100003;
  char text[40];
  if (key == 1) {
    std::snprintf(text, sizeof text, "%06d", static_cast<int>(scrambled));
  } else {
    std::snprintf(text, sizeof text, "KEY-%06d-%.*s", static_cast<int>(scrambled),
                  static_cast<int>(n % 19), "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  }
  return text;
}

std::vector<uint8_t> JournalRecord(int32_t n) {
  std::vector<uint8_t> record(kJournalRecordLength, 0);
  std::snprintf(reinterpret_cast<char*>(&record[4]), record.size() - 4, "record %d",
                static_cast<int>(n));
  // The last byte carries the low eight bits of n, 44 for n = 300, so a record cut short or mixed
  // with another shows up at its end too. The text ends well before it.
  record[kJournalRecordLength - 1] = static_cast<uint8_t>(n);
  return record;
}

std::string JournalStep::Describe() const {
  switch (kind) {
    case kInsertRecord:
      return "InsertRecord " + std::to_string(n);
    case kRemoveRecord:
      return "RemoveRecord " + std::to_string(n);
    case kInsertKey:
      return "InsertKey " + std::to_string(key) + " " + JournalKeyText(key, n) + "/" +
             std::to_string(record);
    case kRemoveKey:
      return "RemoveKey " + std::to_string(key) + " " + JournalKeyText(key, n) + "/" +
             std::to_string(record);
  }
  return "?";
}

// Records are addressed by slot number, so an insertion must land in slot step.n for a later
// removal of step.n to hit the same record. Without a slot_mismatch pointer a wrong slot goes
// unreported.
void RunJournalStep(IsamDatabase* db, const JournalStep& step, bool* slot_mismatch) {
  if (slot_mismatch != nullptr) *slot_mismatch = false;
  switch (step.kind) {
    case JournalStep::kInsertRecord: {
      const std::vector<uint8_t> record = JournalRecord(step.n);
      int32_t slot = 0;
      InsertRecord(db, slot, record.data());
      if (IsamSuccess && slot != step.n && slot_mismatch != nullptr) *slot_mismatch = true;
      break;
    }
    case JournalStep::kRemoveRecord:
      RemoveRecord(db, step.n);
      break;
    case JournalStep::kInsertKey:
      InsertKey(db, static_cast<int16_t>(step.key), step.record, JournalKeyText(step.key, step.n));
      break;
    case JournalStep::kRemoveKey:
      RemoveKey(db, static_cast<int16_t>(step.key), step.record, JournalKeyText(step.key, step.n));
      break;
  }
}

IsamDatabase* CreateJournaledDatabase() {
  CreateDatabase(kJournalDbName, kJournalRecordLength, kJournalKeyCount, JournalKeyLayout());
  if (!IsamSuccess) return nullptr;
  return OpenJournaledDatabase();
}

namespace {
// Both ways of opening share this call and differ in the journal flag alone.
IsamDatabase* OpenTheDatabase(bool journal) {
  IsamDatabase* db = nullptr;
  OpenDatabase(db, kJournalDbName, false, false, journal, false);
  return IsamSuccess ? db : nullptr;
}
}  // namespace

IsamDatabase* OpenJournaledDatabase() { return OpenTheDatabase(/*journal=*/true); }

IsamDatabase* CreatePlainDatabase() {
  CreateDatabase(kJournalDbName, kJournalRecordLength, kJournalKeyCount, JournalKeyLayout());
  if (!IsamSuccess) return nullptr;
  return OpenTheDatabase(/*journal=*/false);
}

// Sees only what has reached the host files. When problem is set, the snapshot holds just the
// parts gathered up to then.
DatabaseSnapshot TakeSnapshot(const std::string& name) {
  DatabaseSnapshot snap;
  const std::vector<uint8_t> data = ReadHostFile(name + ".DAT");
  if (data.size() < 21) {
    snap.problem = "data file shorter than its header";
    return snap;
  }
  snap.data_header = Slice(data, 0, 21);
  const int32_t first_free = Int32At(data, 0);
  const int32_t slot_count = Int32At(data, 8);
  const int32_t slot_size = Int32At(data, 12);
  const int key_count = data[16];
  // Slot 0 holds the 21-byte header, so a smaller slot size cannot be right; the check also keeps
  // the slot positions below positive.
  if (slot_size < 21 || slot_count < 0) {
    snap.problem = "data header unreadable";
    return snap;
  }
  // The chain is walked first because only it tells which slots are free; the loop after it takes
  // the others whole.
  const auto chain = WalkFreeChain(
      data, first_free, slot_count, [&](int32_t s) { return int64_t{s} * slot_size; }, "data",
      snap.problem);
  std::set<int32_t> free_slots;
  for (const auto& [slot, link] : chain) {
    free_slots.insert(slot);
    std::vector<uint8_t> bytes;
    AppendInt32(bytes, link);
    snap.slots[slot] = bytes;
  }
  for (int32_t s = 1; s <= slot_count && snap.problem.empty(); ++s) {
    if (free_slots.count(s) != 0) continue;
    const int64_t at = int64_t{s} * slot_size;
    if (at + slot_size > static_cast<int64_t>(data.size())) {
      snap.problem = "data slot " + std::to_string(s) + " beyond the file";
      break;
    }
    snap.slots[s] = Slice(data, static_cast<size_t>(at), static_cast<size_t>(slot_size));
  }
  // Without keys the index file is not read at all.
  if (key_count == 0 || !snap.problem.empty()) return snap;

  const std::vector<uint8_t> index = ReadHostFile(name + ".IX");
  std::vector<SectionLayout> layouts;
  int32_t row_size = 0;
  // The headers lie end to end in row 0, and each gives at offset 12 the size of its section,
  // which is where the next one starts. The sum over all keys is the row size.
  for (int k = 1; k <= key_count; ++k) {
    if (static_cast<size_t>(row_size) + 26 > index.size()) {
      snap.problem = "index file shorter than its headers";
      return snap;
    }
    SectionLayout layout;
    layout.start = row_size;
    layout.size = Int32At(index, static_cast<size_t>(row_size) + 12);
    // A page is 6 + 62 * (L + 9) = 62 * L + 564 bytes, solved here for the key length L: 1060
    // gives 8 and 2424 gives 30.
    layout.key_length = (layout.size - 564) / 62;
    // The lower bound 626 is the page size for a key of one byte.
    if (layout.size < 626 || (layout.size - 564) % 62 != 0 || layout.key_length > 30) {
      snap.problem = "key " + std::to_string(k) + ": bad page size";
      return snap;
    }
    layouts.push_back(layout);
    row_size += layout.size;
  }
  // A second pass, since a page position needs the complete row size.
  for (int k = 1; k <= key_count && snap.problem.empty(); ++k) {
    const SectionLayout& layout = layouts[static_cast<size_t>(k - 1)];
    DatabaseSnapshot::KeySection section;
    section.header = Slice(index, static_cast<size_t>(layout.start), 26);
    // Clears the reserved byte in the copy, so that it cannot make two snapshots differ.
    section.header[21] = 0;
    const int32_t key_slots = Int32At(section.header, 8);
    const std::string what = "key " + std::to_string(k);
    WalkTree(index, layout, row_size, key_slots, Int32At(section.header, 16), section, what,
             snap.problem);
    // Each key has its own free chain, so a row may be free for one key and in use for another.
    section.free_chain = WalkFreeChain(
        index, Int32At(section.header, 0), key_slots,
        [&](int32_t p) { return int64_t{p} * row_size + layout.start; }, what, snap.problem);
    snap.keys.push_back(std::move(section));
  }
  return snap;
}

std::string SnapshotDifference(const DatabaseSnapshot& expected, const DatabaseSnapshot& actual) {
  // Compared first, because a snapshot with a problem is incomplete and its other differences
  // would mislead.
  if (expected.problem != actual.problem) {
    return "problem: expected \"" + expected.problem + "\", got \"" + actual.problem + "\"";
  }
  if (expected.data_header != actual.data_header) {
    return "data header: expected " + DescribeDataHeader(expected.data_header) + ", got " +
           DescribeDataHeader(actual.data_header);
  }
  std::string d = MapDifference(expected.slots, actual.slots, "data slot");
  if (!d.empty()) return d;
  if (expected.keys.size() != actual.keys.size()) return "key section count differs";
  for (size_t k = 0; k < expected.keys.size(); ++k) {
    const auto& e = expected.keys[k];
    const auto& a = actual.keys[k];
    const std::string what = "key " + std::to_string(k + 1);
    if (e.header != a.header) {
      return what + " header: expected " + DescribeKeyHeader(e.header) + ", got " +
             DescribeKeyHeader(a.header);
    }
    d = MapDifference(e.pages, a.pages, what + " page");
    if (!d.empty()) return d;
    if (e.free_chain != a.free_chain) {
      return what + " free chain: expected " + ChainText(e.free_chain) + ", got " +
             ChainText(a.free_chain);
    }
  }
  return "";
}

SavedDatabaseFiles SaveDatabaseFiles(const std::string& name) {
  SavedDatabaseFiles files;
  files.data = ReadHostFile(name + ".DAT");
  files.index = ReadHostFile(name + ".IX");
  // Kept apart from the contents, so that an empty journal and an absent one are restored
  // differently.
  files.had_journal = HostFileExists(name + ".DIA");
  if (files.had_journal) files.journal = ReadHostFile(name + ".DIA");
  return files;
}

void RestoreDatabaseFiles(const SavedDatabaseFiles& files, const std::string& name) {
  WriteHostFile(name + ".DAT", files.data);
  WriteHostFile(name + ".IX", files.index);
  if (files.had_journal) {
    WriteHostFile(name + ".DIA", files.journal);
  } else {
    // A journal made since the save must go, or the restored files would stand beside a journal
    // that is not theirs.
    std::remove((name + ".DIA").c_str());
  }
}

std::string JournalPath(const std::string& name) { return name + ".DIA"; }

// Takes key 1 or 2 and relies on the fixed layout of the test database. The reserved byte is left
// as it is on disk; a file too short gives an empty vector.
std::vector<uint8_t> KeyHeaderOnDisk(int key) {
  const std::vector<uint8_t> index = ReadHostFile(std::string(kJournalDbName) + ".IX");
  const auto start = static_cast<size_t>(kJournalSectionStart[key]);
  if (index.size() < start + 26) return {};
  return Slice(index, start, 26);
}

std::vector<uint8_t> PageOnDisk(int key, int32_t page) {
  const std::vector<uint8_t> index = ReadHostFile(std::string(kJournalDbName) + ".IX");
  const auto at = static_cast<size_t>(JournalPagePosition(key, page));
  if (index.size() < at + kPageHead) return {};
  // The count is capped before it sizes the slice, so a damaged one cannot ask for more than a
  // full page.
  const size_t count = std::min<size_t>(GetUint16(&index[at]), kMaxItems);
  const size_t used = kPageHead + count * static_cast<size_t>(kJournalKeyLength[key] + 9);
  if (index.size() < at + used) return {};
  return Slice(index, at, used);
}

std::vector<uint8_t> PageRecordBytes(int key, int32_t page, const std::vector<uint8_t>& used) {
  // Tag (the ItemCount), key number, the high half of LeftChild, the items,
  // then page number and LeftChild.
  std::vector<uint8_t> record(used);
  // Overwrites the low half of LeftChild at bytes 2 and 3, leaving its high half at 4 and 5. The
  // used part must therefore hold at least the six-byte page head.
  PutUint16(&record[2], static_cast<uint16_t>(key));
  AppendInt32(record, page);
  // Read from used, since the copy in record has just lost its low half. The record ends up eight
  // bytes longer than the used part, 65 for one of 57.
  AppendInt32(record, GetInt32(&used[2]));
  return record;
}

std::vector<uint8_t> HeaderRecordBytes(int key, const std::vector<uint8_t>& image, int32_t link) {
  std::vector<uint8_t> record;
  // The tag 1000 lies above the 62 items a page can hold, so it cannot be mistaken for the
  // ItemCount that opens a page record. With a 26-byte header image the record is 2 + 2 + 26 + 4 =
  // 34 bytes.
  AppendUint16(record, 1000);
  AppendUint16(record, static_cast<uint16_t>(key));
  for (uint8_t b : image) record.push_back(b);
  AppendInt32(record, link);
  return record;
}

}  // namespace tsfx::engine::testing
