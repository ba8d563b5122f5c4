/*
 * Inspects a database without changing it and turns what is wrong into findings with stable codes.
 * CheckDatabase reads the saved copy first, then the data file, the index and the journal, each
 * opened read-only, and finally decides which of saved copy and data file is complete. The record
 * pass keeps four bytes per slot in memory; the free-chain walk, the slot classes and the index's
 * record lookups work from them, so the data file has to be read before the index. All decoding
 * goes through one scratch handle, whose KeyCount changes along the way and has to be put back.
 */
#include "engine/check/database_check.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "engine/btree/tree_check.h"
#include "engine/core/coding.h"
#include "engine/core/isam_file.h"
#include "engine/core/names.h"
#include "engine/core/status.h"
#include "engine/data/slot_class.h"
#include "engine/data/slots.h"
#include "engine/pager/journal.h"
#include "engine/pager/page.h"
#include "engine/pager/page_pool.h"

namespace tsfx::engine::check {
namespace {

// Records are read in whole multiples: with 100-byte records a chunk holds 1048576 / 100 = 10485
// of them, 1048500 bytes.
constexpr int32_t kReadChunk = 1 << 20;  // bytes per read of the record pass
constexpr size_t kListedSlots = 20;      // suspect slots kept by number

std::string Str(int64_t n) { return std::to_string(n); }

// Only exactly 1 takes the singular, so a count of 0 reads "0 slots".
std::string Plural(int64_t n, const char* one, const char* many) {
  return Str(n) + " " + (n == 1 ? one : many);
}

// Findings of one file.
class Notes {
 public:
  // Copies of a Notes append to the same findings vector, which must outlive them all. Findings
  // therefore stand in the order in which the checks ran, whichever object added them.
  Notes(std::vector<Finding>& findings, std::string file)
      : findings_(findings), file_(std::move(file)) {}

  // The rebuild_fixes flag feeds rebuild_advised: one problem that keeps the default of true is
  // enough to advise a rebuild. Pass false for damage that a rebuild cannot repair or would make
  // worse.
  void Problem(std::string code, std::string text, bool rebuild_fixes = true) {
    Add(Severity::kProblem, std::move(code), std::move(text), rebuild_fixes);
  }
  void Note(std::string code, std::string text) {
    Add(Severity::kNote, std::move(code), std::move(text), false);
  }
  // Says that the check could not look, not that the file is damaged, and so never counts towards
  // advising a rebuild.
  void Unreadable(std::string code, std::string text) {
    Add(Severity::kUnreadable, std::move(code), std::move(text), false);
  }

 private:
  void Add(Severity severity, std::string code, std::string text, bool rebuild_fixes) {
    findings_.push_back({severity, file_, std::move(code), std::move(text), rebuild_fixes});
  }

  std::vector<Finding>& findings_;
  std::string file_;
};

// Reads the engine's global status, so it must be called before ResetStatus; afterwards the cause
// of the failure is gone.
std::string ErrorText() {
  std::string text = "error " + Str(IsamError);
  if (LastDosError != 0) text += " (DOS error " + Str(LastDosError) + ")";
  return text;
}

// Opens a file shared and read-only; present is false when it does not
// exist. Any other failure is recorded as unreadable.
bool OpenForReading(IsamFile& file, const std::string& path, bool& present, Notes& notes,
                    int64_t* modified_ns = nullptr) {
  // Clears what an earlier call left behind, so that the tests of IsamError and LastDosError below
  // speak of this open alone.
  ResetStatus();
  InitFile(file, path);
  // Assumed until the open proves otherwise: a file that is locked or cannot be opened for another
  // reason still counts as present, and only the two not-found codes clear the flag.
  present = true;
  if (OpenFile(file, /*shared=*/true, /*readOnly=*/true)) {
    platform::FileStamp stamp;
    // The time stamp is optional. If it cannot be had, modified_ns keeps its old value and the
    // reset below drops the error, so the open still succeeds.
    if (modified_ns != nullptr && GetFileStamp(file, stamp)) *modified_ns = stamp.modified_ns;
    ResetStatus();
    return true;
  }
  if (IsamError == kErrFileNotFound || IsamError == kErrPathNotFound) {
    present = false;
  } else if (LastDosError == platform::dos_error::kSharingViolation) {
    notes.Unreadable("in-use", "cannot be opened: another program holds it exclusively");
  } else {
    notes.Unreadable("cannot-open", "cannot be opened, " + ErrorText());
  }
  // Comes after the messages are built, since ErrorText needs the status that this clears.
  ResetStatus();
  return false;
}

// The data file (or the saved copy): header, record pass, free chain.
class DataFileCheck {
 public:
  // Facts and options are held by reference and must outlive the object; the facts are filled in
  // place for the caller.
  DataFileCheck(DataFileFacts& facts, Notes notes, const CheckOptions& options)
      : facts_(facts), notes_(std::move(notes)), options_(options) {}
  // The file stays open from Run until here because DumpDropped reads records a second time.
  ~DataFileCheck() {
    if (file_.is_open()) CloseFile(file_);
    ResetStatus();
  }
  // The object owns an open file; a copy would close it twice.
  DataFileCheck(const DataFileCheck&) = delete;
  DataFileCheck& operator=(const DataFileCheck&) = delete;

  // False when the file is absent or could not be read.
  bool Run(IsamDatabase& db) {
    // A result of true does not mean that the records were read: a file beyond reach, or one with
    // no usable record length, also returns true but leaves facts_.read unset. Callers must test
    // both.
    if (!OpenForReading(file_, facts_.path, facts_.present, notes_, &facts_.modified_ns)) {
      return false;
    }
    int64_t size = 0;
    if (!FileSize64(file_, size)) return Unreadable("cannot be measured");
    facts_.size = size;
    // Tested before anything is read, so no position past the engine's limit is ever computed for
    // this file.
    if (size > kLargestReadableFile) {
      facts_.beyond_reach = true;
      notes_.Problem("beyond-reach",
                     "is " + Plural(size, "byte", "bytes") + " long, more than the " +
                         Str(kLargestReadableFile) +
                         " bytes the engine can read: no rebuild can read it, and it is not "
                         "checked further",
                     /*rebuild_fixes=*/false);
      return true;
    }
    if (size < data_header::kSize) {
      facts_.no_record = true;
      facts_.record_length = ReadingRecordLength(0, options_.layout.record_length);
      notes_.Problem("header-short",
                     "is " + Plural(size, "byte", "bytes") + " long, too short for its " +
                         Str(data_header::kSize) + "-byte header: it holds no record to save",
                     /*rebuild_fixes=*/false);
      // Counts as read although nothing was decoded: there is no more to learn from such a file,
      // and the index can still be checked with the owner's key count.
      facts_.read = true;
      return true;
    }
    // The engine's own decoder; it sets KeyCount, which the caller restores.
    db.DataFile = file_;
    uint8_t modified = 0;
    if (!ReadSectionHeader(db, 0, &modified)) return Unreadable("header cannot be read");
    const SectionDescriptor& header = db.Section(0);
    facts_.first_free = header.FirstFree;
    facts_.free_count = header.FreeCount;
    facts_.slot_count = header.SlotCount;
    facts_.slot_size = header.SlotSize;
    // Goes through an unsigned byte so that a damaged count is reported as the header holds it: a
    // byte of 200, which a signed byte shows as -56, comes back as 200 and fails the kMaxKeys
    // test.
    facts_.key_count = static_cast<uint8_t>(db.KeyCount);
    facts_.modified = modified;
    CheckHeader();
    // CheckHeader has already noted the bad length. Going on would divide the file size by a
    // length that cannot hold the header, so the check stops here with facts_.read unset.
    if (facts_.record_length < data_header::kSize) return true;
    if (!ReadRecords()) return false;
    if (!facts_.no_record) {
      // The walk must come before Classify, which judges each slot by the survey the walk fills.
      WalkTheFreeChain();
      Classify();
    }
    facts_.read = true;
    return true;
  }

  // Whether slot s (1 .. slots present) starts with four zero bytes.
  bool IsLive(int64_t slot) const {
    // The range test guards the lookup, since the number may come straight from a damaged index
    // key. Slot 0 is the header record and is never live.
    return slot >= 1 && slot <= facts_.slots_present &&
           StartsLive(links_[static_cast<size_t>(slot)]);
  }

  // Hands every dropped record to the options' callback, the partial last
  // record included.
  bool DumpDropped() {
    // Needs a finished Run: both the links and the survey come from there. With no callback or no
    // usable records there is nothing to hand over, which counts as success.
    if (!options_.dropped || !facts_.read || facts_.record_length < data_header::kSize) {
      return true;
    }
    // No record, no buffer beyond the bytes there are: the record length may
    // be whatever a damaged header says.
    if (facts_.slots_present == 0 && facts_.trailing_bytes == 0) return true;
    const int64_t length = facts_.record_length;
    // Sized for a full record if there is one, otherwise for the partial record alone, so a large
    // length in a damaged header costs no memory when the file holds no whole record.
    std::vector<uint8_t> record(
        static_cast<size_t>(facts_.slots_present > 0 ? length : facts_.trailing_bytes));
    for (int64_t slot = 1; slot <= facts_.slots_present; ++slot) {
      const int32_t first_four = links_[static_cast<size_t>(slot)];
      if (StartsLive(first_four)) continue;
      // The record pass kept only the first four bytes, so the whole record has to be read again.
      // Slot s starts at s * length because the header record takes the place of slot 0.
      if (!ReadAtPosition(file_, slot * length, facts_.record_length, record.data())) {
        return Unreadable("record " + Str(slot) + " cannot be read again");
      }
      // Same survey and same first four bytes as in Classify, so the callback sees the class under
      // which the slot was counted.
      const SlotClass slot_class = ClassifySlot(survey_, slot, first_four);
      options_.dropped(
          {static_cast<int32_t>(slot), slot_class == SlotClass::kDeleted, record, slot_class});
    }
    if (facts_.trailing_bytes > 0) {
      // The partial record gets the number after the last whole slot. With 1050 bytes and a length
      // of 100 there are 9 slots, and the 50 bytes left over are slot 10 at position 1000.
      const int64_t slot = facts_.slots_present + 1;
      record.resize(static_cast<size_t>(facts_.trailing_bytes));
      if (!ReadAtPosition(file_, slot * length, static_cast<int32_t>(facts_.trailing_bytes),
                          record.data())) {
        return Unreadable("the partial record cannot be read again");
      }
      options_.dropped({static_cast<int32_t>(slot), false, record, SlotClass::kPartial});
    }
    return true;
  }

 private:
  // Always returns false, so a caller can note the failure and leave in one statement. The status
  // is cleared only after its text has been taken.
  bool Unreadable(const std::string& what) {
    notes_.Unreadable("read-failed", what + ", " + ErrorText());
    ResetStatus();
    return false;
  }

  void CheckHeader() {
    const ExpectedLayout& layout = options_.layout;
    // The rebuild reads the file with the owner's record length whatever the
    // header says.
    facts_.record_length = ReadingRecordLength(facts_.slot_size, layout.record_length);
    // A length that differs from the owner's is noted, but the check goes on, since the records
    // are read with the owner's length. Only when no usable length is left does the function
    // return early.
    if (layout.record_length > 0 && facts_.slot_size != layout.record_length) {
      notes_.Problem("record-length", "header gives a record length of " + Str(facts_.slot_size) +
                                          ", not " + Str(layout.record_length));
    } else if (facts_.record_length < data_header::kSize) {
      // No record length to read the file with: the header's is out of range.
      const bool too_small = facts_.slot_size < data_header::kSize;
      notes_.Problem("record-length",
                     "header gives a record length of " + Str(facts_.slot_size) +
                         (too_small ? ", below the least of " + Str(data_header::kSize)
                                    : ", above the largest of " + Str(UINT16_MAX)));
      return;
    }
    // A negative key count in the layout means that the owner gave none; 0 is a real count and is
    // compared. The limit of kMaxKeys is tested by itself only where the header agrees with the
    // layout or there is nothing to compare with.
    if (layout.key_count >= 0 && facts_.key_count != layout.key_count) {
      notes_.Problem("key-count", "header gives " + Plural(facts_.key_count, "key", "keys") +
                                      ", not " + Str(layout.key_count) +
                                      (facts_.key_count > kMaxKeys
                                           ? "; the index is checked against the " +
                                                 Str(layout.key_count) + " of the owner's layout"
                                           : ""));
    } else if (facts_.key_count > kMaxKeys) {
      notes_.Problem("key-count",
                     "header gives " + Str(facts_.key_count) + " keys, more than " + Str(kMaxKeys));
    }
    // The flag also counts later: CheckDatabase takes a file as a good copy only if it was read
    // through and this is 0.
    if (facts_.modified != 0) {
      notes_.Problem("modified",
                     "modified flag is set: the file was changed and not closed properly, and "
                     "the host application refuses to open it");
    }
  }

  // One pass over every whole record behind the header record, keeping the
  // first four bytes of each.
  bool ReadRecords() {
    const int64_t length = facts_.record_length;
    // The file has room for the header fields but not for a full header record. The leftover is
    // set to 0 so that this piece of header is not handed out as a partial record.
    if (facts_.size < length) {
      facts_.no_record = true;
      notes_.Problem("header-short",
                     "is " + Plural(facts_.size, "byte", "bytes") +
                         " long, shorter than its header record of " + Str(length) +
                         ": it holds no record to save",
                     /*rebuild_fixes=*/false);
      facts_.trailing_bytes = 0;
      // One entry stands for the header record, so that links_ is indexed by slot number directly.
      links_.assign(1, 0);
      return true;
    }
    // The header record takes one length off the count: 1050 bytes at 100 each make 10 whole
    // records, thus 9 slots, with 50 bytes trailing.
    facts_.slots_present = facts_.size / length - 1;
    facts_.trailing_bytes = facts_.size % length;
    links_.assign(static_cast<size_t>(facts_.slots_present) + 1, 0);

    // At least one record per read, whatever its length. The loop below asks for no more than
    // per_chunk records at a time, so each read fits the buffer and a 32-bit length.
    const int64_t per_chunk = std::max<int64_t>(1, kReadChunk / length);
    std::vector<uint8_t> chunk(static_cast<size_t>(per_chunk * length));
    for (int64_t first = 1; first <= facts_.slots_present; first += per_chunk) {
      // The last chunk is cut to the slots that remain, so no read reaches into the partial
      // record.
      const int64_t count = std::min(per_chunk, facts_.slots_present - first + 1);
      if (!ReadAtPosition(file_, first * length, static_cast<int32_t>(count * length),
                          chunk.data())) {
        return Unreadable("records " + Str(first) + " to " + Str(first + count - 1) +
                          " cannot be read");
      }
      for (int64_t i = 0; i < count; ++i) {
        links_[static_cast<size_t>(first + i)] =
            GetInt32(chunk.data() + static_cast<size_t>(i * length));
      }
      if (options_.progress) {
        // Reports the position just behind the chunk, header record included: first 1 and count 9
        // at length 100 give 1000 of 1050. A partial record therefore keeps the last report below
        // the total.
        options_.progress(facts_.path, (first + count) * length, facts_.size);
      }
    }

    if (facts_.trailing_bytes != 0) {
      notes_.Problem("partial-record", "ends in a partial record of " +
                                           Plural(facts_.trailing_bytes, "byte", "bytes") +
                                           ", which a rebuild drops from the data file and "
                                           "keeps in " +
                                           KeptFileName());
    }
    // The mismatch is only noted. The passes over the slots go by slots_present, which the file's
    // size proves, and not by the header's count.
    if (facts_.slot_count != facts_.slots_present) {
      notes_.Problem("slot-count", "header counts " + Plural(facts_.slot_count, "slot", "slots") +
                                       " but the file holds " + Str(facts_.slots_present));
    }
    return true;
  }

  // Where a rebuild keeps what it drops that may be data: beside the data
  // file, under its name.
  std::string KeptFileName() const {
    // Cuts at the last dot. Without a dot rfind gives npos, and the whole path is kept in front of
    // the new extension.
    const size_t dot = facts_.path.rfind('.');
    return facts_.path.substr(0, dot) + ".DRP";
  }

  // For chains that cannot be followed to a proper end. A chain that is whole but of the wrong
  // length is noted without clearing chain_intact.
  void ChainBroken(std::string code, std::string text) {
    facts_.chain_intact = false;
    notes_.Problem(std::move(code), std::move(text));
  }

  // From FirstFree through the links kept by the record pass, within the
  // slots the file's size holds.
  void WalkTheFreeChain() {
    DataHeaderFields header;
    header.FirstFree = facts_.first_free;
    header.FreeCount = facts_.free_count;
    header.SlotCount = facts_.slot_count;
    header.SlotSize = facts_.slot_size;
    survey_ = SurveySlots(facts_.size, facts_.record_length, header);
    // The links are already in memory, so the callback reads nothing and reports success each
    // time. It indexes links_ without a check of its own and relies on being asked only for slots
    // the survey counts as present.
    WalkFreeChain(survey_, [this](int64_t slot, int32_t& link) {
      link = links_[static_cast<size_t>(slot)];
      return true;
    });
    facts_.chain_length = survey_.chain_length;
    const std::string range = "1 .. " + Str(facts_.slots_present) + " (the slots the file holds)";
    switch (survey_.chain_end) {
      case ChainEnd::kWhole:
        // The chain ended properly, but the header may still disagree: 3 slots walked against a
        // FreeCount of 5 is a finding of its own.
        if (facts_.chain_length != facts_.free_count) {
          notes_.Problem("free-count", "free chain holds " +
                                           Plural(facts_.chain_length, "slot", "slots") +
                                           " but FreeCount says " + Str(facts_.free_count));
        }
        break;
      case ChainEnd::kHeadInvalid:
        ChainBroken("free-chain-range", "free chain: FirstFree links to " +
                                            Str(survey_.chain_stop_link) + ", outside " + range);
        break;
      case ChainEnd::kLinkInvalid:
        ChainBroken("free-chain-range", "free chain: slot " + Str(survey_.chain_stop_slot) +
                                            " links to " + Str(survey_.chain_stop_link) +
                                            ", outside " + range);
        break;
      case ChainEnd::kBeyondEnd:
        ChainBroken("free-chain-range",
                    "free chain: " +
                        (survey_.chain_stop_slot == 0 ? std::string("FirstFree")
                                                      : "slot " + Str(survey_.chain_stop_slot)) +
                        " links to " + Str(survey_.chain_stop_link) +
                        ", beyond the end of the file (" + Str(facts_.slots_present) +
                        " slots; the rest of the chain was cut off with the slots after it)");
        break;
      case ChainEnd::kCycle:
        ChainBroken("free-chain-cycle", "free chain: slot " + Str(survey_.chain_stop_slot) +
                                            " links back to slot " + Str(survey_.chain_stop_link) +
                                            ", a cycle");
        break;
      case ChainEnd::kUnreadable:
      case ChainEnd::kNotWalked:
        break;
    }
  }

  void Classify() {
    SlotCounts counts;
    for (int64_t slot = 1; slot <= facts_.slots_present; ++slot) {
      // Goes by the survey as well as by the slot's own four bytes, because the same bytes can
      // mean a deleted or a suspect record depending on the state of the chain.
      const SlotClass slot_class = ClassifySlot(survey_, slot, links_[static_cast<size_t>(slot)]);
      counts.Add(slot_class);
      // Only the first kListedSlots numbers are kept, to bound the message on a badly damaged
      // file; the count in facts_.suspect still covers them all.
      if (slot_class == SlotClass::kSuspect && facts_.suspect_slots.size() < kListedSlots) {
        facts_.suspect_slots.push_back(static_cast<int32_t>(slot));
      }
    }
    facts_.live = counts.live;
    facts_.deleted = counts.deleted;
    facts_.deleted_cut_off = counts.deleted_cut_off(survey_);
    facts_.suspect = counts.suspect;
    // A rebuilt data file keeps every position within 31 bits.
    if (!PositionFits(facts_.live * facts_.record_length, facts_.record_length)) {
      // The test places the last record of a rebuilt file: behind one header record, the last of
      // 30 live records of 100 bytes starts at 30 * 100 = 3000 and ends at 3100.
      facts_.too_many_to_rebuild = true;
      notes_.Problem("too-many-records",
                     Plural(facts_.live, "live record", "live records") +
                         ", more than a rebuilt data file can hold (" +
                         Str(std::numeric_limits<int32_t>::max()) + " bytes): a rebuild would fail",
                     /*rebuild_fixes=*/false);
    }
    // Deleted records are normal, so they make a note and not a problem, and on their own do not
    // advise a rebuild.
    if (facts_.deleted > 0) {
      std::string text = Plural(facts_.deleted, "deleted record", "deleted records");
      if (facts_.deleted_cut_off > 0) {
        text += " (" + Str(facts_.deleted_cut_off) +
                " cut off from the free chain, but starting with a valid free link; FreeCount "
                "says " +
                Str(facts_.free_count) + ")";
      } else {
        text += " on the free chain";
      }
      notes_.Note("deleted", text + "; a rebuild drops them (tsfx --keep-deleted keeps them)");
    }
    if (facts_.suspect > 0) {
      std::string list;
      for (const int32_t slot : facts_.suspect_slots) {
        if (!list.empty()) list += ", ";
        list += Str(slot);
      }
      // More suspects were counted than listed, so the list is marked as going on.
      if (facts_.suspect > static_cast<int64_t>(facts_.suspect_slots.size())) list += ", ...";
      notes_.Problem("suspect-records",
                     Plural(facts_.suspect, "record", "records") +
                         (survey_.chain_trusted
                              ? " off the free chain, which is whole and holds the FreeCount's " +
                                    Str(facts_.free_count) +
                                    " slots, and not starting with four zero bytes (slot "
                              : " starting with neither four zero bytes nor a valid free link "
                                "(slot ") +
                         list +
                         "): most likely live records whose first bytes were damaged; a rebuild "
                         "drops them from the data file and keeps them in " +
                         KeptFileName());
    }
  }

  DataFileFacts& facts_;
  Notes notes_;
  const CheckOptions& options_;
  IsamFile file_;
  std::vector<int32_t> links_;  // first four bytes of every slot present
  // Filled by WalkTheFreeChain; Classify and DumpDropped both depend on it.
  SlotSurvey survey_;
};

// The index file: rows, key section headers, trees, record numbers.
class IndexFileCheck {
 public:
  IndexFileCheck(IndexFileFacts& facts, Notes notes, const CheckOptions& options)
      : facts_(facts), notes_(std::move(notes)), options_(options) {}

  void Run(IsamDatabase& db, int key_count, const DataFileCheck& data) {
    IsamFile file;
    if (!OpenForReading(file, facts_.path, facts_.present, notes_)) {
      // OpenForReading has already noted any other failure. A missing index is a problem that a
      // rebuild mends, so it is recorded here with the default flag.
      if (!facts_.present) {
        notes_.Problem("index-missing",
                       "is missing: the host application cannot open the database");
      }
      return;
    }
    db.IndexFile = file;
    Check(db, key_count, data);
    // Pages fetched for the tree checks belong to this file, so they leave the pool before the
    // file is closed and the handle is used for anything else.
    DropPages(db);
    CloseFile(db.IndexFile);
    ResetStatus();
  }

 private:
  void Check(IsamDatabase& db, int key_count, const DataFileCheck& data) {
    int64_t size = 0;
    if (!FileSize64(db.IndexFile, size)) {
      notes_.Unreadable("read-failed", "cannot be measured, " + ErrorText());
      return;
    }
    facts_.size = size;
    // Treats the whole file as one range starting at 0: if that fits, every page inside the file
    // can be addressed.
    if (!PositionFits(0, size)) {
      notes_.Problem("beyond-reach", "is " + Plural(size, "byte", "bytes") +
                                         " long, beyond the 2147483647 bytes of pages the engine "
                                         "can address; it is not checked further");
      return;
    }
    // 1. The key section headers of row 0, each found behind the last.
    int32_t start = 0;
    // The headers have to be read in order, because the start of each section is the sum of the
    // page sizes before it. One bad header therefore ends the check: no later section can be
    // found.
    for (int k = 1; k <= key_count; ++k) {
      SectionDescriptor& section = db.Section(k);
      section.SectionStart = start;
      if (int64_t{start} + key_header::kSize > size) {
        notes_.Problem("index-short", "is " + Plural(size, "byte", "bytes") +
                                          " long, too short for the header of key " + Str(k));
        return;
      }
      if (!ReadSectionHeader(db, k)) {
        notes_.Unreadable("read-failed",
                          "header of key " + Str(k) + " cannot be read, " + ErrorText());
        return;
      }
      // In 64 bits: the page size is whatever the header holds.
      const int64_t items = int64_t{section.SlotSize} - PageSize(0);
      // What a page takes beyond PageSize(0) must be one key length for each of its items. A key
      // length of 10 adds 10 * kItemsPerPage bytes; any difference that does not divide evenly, or
      // gives a length outside 1 .. kMaxKeyLength, is refused. This also bounds what is added to
      // start below.
      if (items <= 0 || items % kItemsPerPage != 0 || items / kItemsPerPage > kMaxKeyLength) {
        notes_.Problem("key-header", "header of key " + Str(k) + " gives a page size of " +
                                         Str(section.SlotSize) + ", which no key length has");
        return;
      }
      section.KeyLength = static_cast<uint8_t>(items / kItemsPerPage);
      const KeyLayout& expected = options_.layout.keys[static_cast<size_t>(k - 1)];
      // Compared only for keys that the owner's layout covers. A mismatch does not stop the check:
      // the tree is read with the key length found in the file.
      if (options_.layout.key_count >= k && (expected.KeyLength != section.KeyLength ||
                                             expected.AllowDuplicates != section.AllowDuplicates)) {
        notes_.Problem("key-layout", "key " + Str(k) + " has length " + Str(section.KeyLength) +
                                         (section.AllowDuplicates ? " with" : " without") +
                                         " duplicates, not length " + Str(expected.KeyLength) +
                                         (expected.AllowDuplicates ? " with" : " without") +
                                         " duplicates");
      }
      start += section.SlotSize;
    }
    // A row is one page of every section side by side. Sections with page sizes of 1000 and 1620
    // start at 0 and 1000 in a row of 2620 bytes.
    db.IndexRowSize = start;
    facts_.row_size = start;
    // Happens only with a key count of 0, and keeps the divisions below from dividing by zero.
    // facts_.read stays unset.
    if (start == 0) return;

    // 2. Whole rows, enough for every section's pages.
    facts_.rows = size / start;
    if (size % start != 0) {
      notes_.Problem("index-partial-row", "is " + Plural(size, "byte", "bytes") +
                                              " long, not a whole number of " + Str(start) +
                                              "-byte rows");
    }
    int32_t most_pages = 0;
    // Sections may count different numbers of pages, and the longest decides how many rows are
    // needed. A negative count in a damaged header loses against the initial 0.
    for (int k = 1; k <= key_count; ++k) most_pages = std::max(most_pages, db.Section(k).SlotCount);
    db.IndexRowCount = most_pages;
    // Row 0 holds the headers, so 4 whole rows leave 3 for pages. The trees are still checked
    // after this finding, since the pages they use may lie within the file.
    if (most_pages > facts_.rows - 1) {
      notes_.Problem("index-short", "holds " + Plural(facts_.rows - 1, "row", "rows") +
                                        " of pages but key sections count up to " +
                                        Str(most_pages));
    }

    // 3. Every tree, and the records its keys name.
    for (int k = 1; k <= key_count; ++k) {
      KeySectionFacts key;
      key.key = k;
      key.header = db.Section(k);
      const TreeCheckResult tree = CheckKeySection(db, k);
      // A failure in one tree must not leak into the check of the next; what matters of it is
      // already in the result.
      ResetStatus();
      key.tree_ok = tree.ok;
      key.problem = tree.problem;
      key.pages = tree.pages;
      key.depth = tree.depth;
      if (!tree.ok) notes_.Problem("tree", "key " + Str(k) + ": " + tree.problem);
      if (options_.progress) options_.progress(facts_.path, k, key_count);
      int64_t stray = 0;
      int32_t first_stray = 0;
      for (const auto& [text, record] : tree.items) {
        // Ties the index to the data file: a key may only name a slot that starts with four zero
        // bytes. Deleted, suspect and out-of-range numbers all count as stray.
        if (data.IsLive(record)) continue;
        // The first stray record is kept as an example for the message while the rest are only
        // counted.
        if (stray++ == 0) first_stray = record;
      }
      if (stray > 0) {
        notes_.Problem("key-record",
                       "key " + Str(k) + ": " + Plural(stray, "key names", "keys name") +
                           " a record that is not live (first: record " + Str(first_stray) + ")");
      }
      facts_.keys.push_back(std::move(key));
    }
    // Reached even when trees had problems; it says that the headers could be followed and every
    // key section was examined.
    facts_.read = true;
  }

  IndexFileFacts& facts_;
  Notes notes_;
  const CheckOptions& options_;
};

void CheckJournal(JournalFacts& facts, Notes notes, int key_count) {
  IsamFile file;
  bool present = false;
  if (!OpenForReading(file, facts.path, present, notes)) {
    // An absent journal is no finding. One that is there but could not be opened has already been
    // noted by OpenForReading.
    facts.status = present ? JournalStatus::kUnreadable : JournalStatus::kAbsent;
    return;
  }
  int64_t size = 0;
  JournalState state = JournalState::kClean;
  // The size comes first, and the journal is classified only if it could be taken; either failure
  // ends as unreadable.
  if (!FileSize64(file, size) || !ClassifyJournal(file, key_count, state)) {
    facts.status = JournalStatus::kUnreadable;
    notes.Unreadable("read-failed", "cannot be read, " + ErrorText());
  } else {
    facts.size = size;
    facts.status = state == JournalState::kClean           ? JournalStatus::kClean
                   : state == JournalState::kNothingToUndo ? JournalStatus::kNothingToUndo
                                                           : JournalStatus::kUnfinished;
    if (facts.status == JournalStatus::kUnfinished) {
      // A rebuild would throw the change away instead of undoing it, so this problem must not
      // count towards advising one.
      notes.Problem("journal-unfinished",
                    "holds an unfinished change (" + Plural(size, "byte", "bytes") +
                        "): opening the database with journaling rolls it back; a rebuild "
                        "discards it",
                    /*rebuild_fixes=*/false);
    }
  }
  CloseFile(file);
  ResetStatus();
}

// A handle of the engine's heap for the decoders and the tree checker, with
// room for every section; never registered, never written.
class ScratchHandle {
 public:
  ScratchHandle() : db_(AllocateDatabaseHandle()) {
    if (db_ == nullptr) return;
    // Set before the table is allocated, so that there is a section for every key a header may
    // name.
    db_->KeyCount = kMaxKeys;
    if (!AllocateSectionTable(*db_)) {
      // All or nothing: without its section table the handle is given back, and get() returns
      // nullptr, which the caller has to test.
      FreeDatabaseHandle(db_);
      db_ = nullptr;
    }
  }
  ~ScratchHandle() {
    if (db_ == nullptr) return;
    DropPages(*db_);
    // Reading a header or checking an index leaves another count here. The table was allocated
    // under kMaxKeys, so that count is restored before it is freed.
    db_->KeyCount = kMaxKeys;
    FreeSectionTable(*db_);
    FreeDatabaseHandle(db_);
  }
  ScratchHandle(const ScratchHandle&) = delete;
  ScratchHandle& operator=(const ScratchHandle&) = delete;

  IsamDatabase* get() { return db_; }

 private:
  IsamDatabase* db_;
};

}  // namespace

bool DatabaseCheck::any(Severity severity) const {
  return std::any_of(findings.begin(), findings.end(),
                     [severity](const Finding& f) { return f.severity == severity; });
}

bool DatabaseCheck::rebuild_advised() const {
  // A rebuild of a file with no record, or of one it cannot read, fails.
  const DataFileFacts& source = rebuild_source();
  // These limits are tested before any finding, as they rule out a rebuild however many problems
  // it could otherwise fix. A file without a record counts here only if it was really read.
  if (source.beyond_reach || source.too_many_to_rebuild || (source.read && source.no_record)) {
    return false;
  }
  return std::any_of(findings.begin(), findings.end(), [](const Finding& f) {
    return f.severity == Severity::kProblem && f.rebuild_fixes;
  });
}

const DataFileFacts& DatabaseCheck::rebuild_source() const {
  // The saved copy is chosen only when it was judged complete; undecided cases fall back to the
  // data file.
  return complete == CompleteFile::kSave ? save : data;
}

DatabaseCheck CheckDatabase(const std::string& name, const CheckOptions& options) {
  DatabaseCheck check;
  std::string data_name;
  std::string rest;
  std::string index_name;
  std::string save_name;
  SplitDatabaseName(name, data_name, rest);
  // The name is split twice: first into the data part and the rest, then the rest into index and
  // saved copy. The journal has no part of its own and takes the data file's name.
  SplitDatabaseName(rest, index_name, save_name);
  check.data.path = ForceExtension(data_name, kDataExtension);
  check.index.path = ForceExtension(index_name, kIndexExtension);
  check.journal.path = ForceExtension(data_name, kJournalExtension);
  check.save.path = ForceExtension(save_name, kSaveExtension);

  ScratchHandle handle;
  if (handle.get() == nullptr) {
    Notes(check.findings, check.data.path).Unreadable("no-memory", "no memory for the check");
    ResetStatus();
    return check;
  }
  IsamDatabase& db = *handle.get();

  // The saved copy first: whether it is there decides what a missing data
  // file means.
  const CheckOptions save_options{options.layout, options.progress, nullptr};
  DataFileCheck save(check.save, Notes(check.findings, check.save.path), save_options);
  save.Run(db);

  DataFileCheck data(check.data, Notes(check.findings, check.data.path), options);
  const bool data_read = data.Run(db);
  if (!check.data.present) {
    Notes notes(check.findings, check.data.path);
    // The saved copy's check has already run, so its presence tells an interrupted rebuild, which
    // can be repaired, from a database that is not there at all.
    if (check.save.present) {
      notes.Problem("data-missing", "is missing; " + check.save.path +
                                        " holds the records of an interrupted rebuild, which a "
                                        "rebuild takes them from");
    } else {
      notes.Unreadable("data-missing", "not found");
    }
  }

  if (data_read && check.data.read) {
    // A garbled key count gives way to the owner's.
    const int key_count =
        std::max(0, EffectiveKeyCount(check.data.key_count, options.layout.key_count));
    // The tree checks see the number of keys in use; kMaxKeys comes back after the index check,
    // because the data header had overwritten it.
    db.KeyCount = static_cast<int8_t>(key_count);
    if (key_count > 0) {
      IndexFileCheck(check.index, Notes(check.findings, check.index.path), options)
          .Run(db, key_count, data);
    }
    db.KeyCount = kMaxKeys;
  } else if (check.data.present) {
    // The data file could not be read through: the index is only looked at.
    IndexFileCheck(check.index, Notes(check.findings, check.index.path), options).Run(db, 0, data);
  }
  CheckJournal(check.journal, Notes(check.findings, check.journal.path),
               std::clamp(check.data.key_count, 0, kMaxKeys));

  // 4. A saved copy beside the data file: which one is complete.
  if (check.save.present) {
    const bool save_good = check.save.read && check.save.modified == 0;
    if (!check.data.present) {
      // With no data file to compare, the saved copy is complete if it was read through and is not
      // flagged as modified; otherwise neither file is.
      check.complete = save_good ? CompleteFile::kSave : CompleteFile::kNone;
    } else {
      const bool data_good = check.data.read && check.data.modified == 0;
      // A saved copy with no record beside a data file without one either
      // (what a rebuild of such a file leaves): the saved copy is what the
      // user had, and there is nothing to save.
      const bool nothing_anywhere = check.save.read && check.save.no_record && check.data.live == 0;
      // Between two good files the one with more live records wins, and a tie goes to the saved
      // copy: 500 against 500 picks the saved copy, 500 against 501 the data file. A good saved
      // copy also wins over a data file that is not good. If neither is good, and there are
      // records, the choice is left as it was.
      if (nothing_anywhere || (save_good && (!data_good || check.save.live >= check.data.live))) {
        check.complete = CompleteFile::kSave;
      } else if (data_good) {
        check.complete = CompleteFile::kData;
      }
      Notes(check.findings, check.save.path)
          .Problem("saved-copy",
                   "lies beside " + check.data.path +
                       ": an interrupted rebuild left it, and tsfx refuses to run (10465) until "
                       "one of them is gone");
    }
  }

  if (options.dropped) {
    DataFileCheck& source = check.complete == CompleteFile::kSave ? save : data;
    source.DumpDropped();
  }
  ResetStatus();
  return check;
}

}  // namespace tsfx::engine::check
