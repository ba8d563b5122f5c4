// The one classification of the slots of a data file (or of its saved copy,
// or of any file of the same layout): which records are live, which were
// deleted, which look like live records whose first bytes were damaged, and
// what lies behind the last whole slot. The rebuild, the checker and the
// dump tools all classify through here.
//
// A live record starts with four zero bytes (the owner's convention: the
// engine never marks a record). A released slot holds the link to the next
// free slot in its first four bytes, -1 at the end of the chain. So a slot
// whose first four bytes are not all zero is
//   - deleted: on the free chain as walked from the header's FirstFree; or,
//     only when something can have been cut off from the chain (the walk did
//     not reach -1, or the slots it reached are not the header's FreeCount),
//     off the chain but starting with a plausible link (-1, or a slot number
//     within the slots the file's size holds; in a file cut short whose
//     header gives the record length read with, within the slots the
//     header's SlotCount counts, since the released slots before the cut
//     still link to those after it);
//   - suspect: anything else, most likely a live record whose first bytes
//     were damaged. With a whole chain that holds FreeCount slots, every
//     such record off the chain is suspect, whatever its first bytes say.
// The bytes after the last whole slot are one partial record.
//
// Every range comes from the file's size and the record length the caller
// reads with; of the header, only FirstFree (where the walk starts),
// FreeCount (whether the walk can be trusted) and, for a file cut short,
// SlotCount (how far a link may reach) are believed. What can fool the
// rule: when the chain is broken or FreeCount disagrees with it, a live
// record whose first four bytes were damaged into -1 or a slot number in
// range reads as deleted; a header whose FreeCount was damaged into the
// length of a chain that lost its tail hides the cut; a deleted record
// whose link was damaged into a large number reads as suspect (and is
// kept, so nothing is lost that way).
//
// The walk finds a cycle with two readers of the chain instead of a table
// of visited slots; only a chain found whole and agreeing with FreeCount is
// walked once more to note its slots, one bit a slot.
#ifndef TSFX_ENGINE_DATA_SLOT_CLASS_H_
#define TSFX_ENGINE_DATA_SLOT_CLASS_H_

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "engine/core/coding.h"
#include "engine/core/isam_file.h"

namespace tsfx::engine {

enum class SlotClass : uint8_t { kLive = 0, kDeleted = 1, kSuspect = 2, kPartial = 3 };

// "live", "deleted", "suspect", "partial".
const char* SlotClassName(SlotClass slot_class);
// The inverse; false for any other word.
[[nodiscard]] bool ParseSlotClass(std::string_view word, SlotClass& slot_class);

// The data header's fields as stored, whatever they say.
struct DataHeaderFields {
  int32_t FirstFree = -1;
  int32_t FreeCount = 0;
  int32_t SlotCount = 0;
  int32_t SlotSize = 0;
  uint8_t KeyCount = 0;  // byte 16
  uint8_t Modified = 0;  // byte 20
};

// Decodes the 21-byte data header at image.
DataHeaderFields DecodeDataHeader(const uint8_t* image);

// The record length to read a file with: the owner's when it is known
// (above 0), else the header's when it is at least 21 and at most 65535,
// else 0 (unknown).
int32_t ReadingRecordLength(int32_t header_slot_size, int32_t layout_record_length);

// The key count to check an index file against: the header's when it is
// plausible (0 .. 8), else the owner's when known (0 .. 8), else -1.
int EffectiveKeyCount(int header_key_count, int layout_key_count);

// How the walk of the free chain from FirstFree ended.
enum class ChainEnd : uint8_t {
  kWhole,        // reached -1
  kHeadInvalid,  // FirstFree is neither -1 nor a slot the file holds
  kLinkInvalid,  // a slot on the chain links to no slot the file holds
  kBeyondEnd,    // the chain goes on in slots cut off the end of the file
  kCycle,        // a slot on the chain links back to one already reached
  kUnreadable,   // a link could not be read (the reader said so)
  kNotWalked,    // no header, or no record length
};

// What the file's size and its header say about its slots.
struct SlotSurvey {
  int64_t file_size = 0;
  int32_t record_length = 0;    // what the file is read with
  bool header_present = false;  // the file holds the 21 bytes of a header
  DataHeaderFields header;
  int64_t whole_slots = 0;    // whole records behind the header record
  int64_t partial_bytes = 0;  // bytes behind the last whole slot (0 when none)
  // The highest slot a free link may name: whole_slots, or the header's
  // SlotCount when the file was cut short of it and the header gives the
  // record length read with.
  int64_t link_limit = 0;

  // The walk, filled by WalkFreeChain.
  ChainEnd chain_end = ChainEnd::kNotWalked;
  // Distinct slots reached from FirstFree that start with a link (a slot
  // reached with four zero bytes is live and not counted).
  int64_t chain_length = 0;
  // kLinkInvalid: the slot whose link is invalid (itself on the chain, so
  // deleted) and that link. kBeyondEnd: the slot whose link names a slot cut
  // off, and that link (0 and FirstFree when the head was cut off).
  // kCycle: the slot that links back, and the slot it links back to.
  // kHeadInvalid: 0 and FirstFree.
  int64_t chain_stop_slot = 0;
  int32_t chain_stop_link = 0;

  // The walk reached -1 through FreeCount slots: nothing can have been cut
  // off from the chain, so exactly the slots on it (noted in on_chain, one
  // bit a slot from slot 1) are deleted.
  bool chain_trusted = false;
  std::vector<uint64_t> on_chain;
  // The host gave no memory for on_chain: the chain is not trusted, and a
  // caller that must not take a live record for a deleted one stops.
  bool no_memory = false;

  bool slot_count_agrees() const { return header.SlotCount == whole_slots; }
  // Whether the trusted chain holds slot (1 .. whole_slots).
  bool OnChain(int64_t slot) const;
  bool beyond_reach() const { return file_size > kLargestReadableFile; }
};

// Sizes and header of a file of file_size bytes read with record_length
// (at least 21; 0 leaves every slot count 0): header is the file's first 21
// bytes, or nullptr when the file is shorter.
SlotSurvey SurveySlots(int64_t file_size, int32_t record_length, const uint8_t* header);
// The same from a header already decoded.
SlotSurvey SurveySlots(int64_t file_size, int32_t record_length, const DataHeaderFields& header);

// Whether link could be a free-chain link of a file whose links may name
// slots up to link_limit.
bool IsPlausibleLink(int32_t link, int64_t link_limit);

// Reads the first four bytes of a whole slot; false when it cannot (the
// walk then ends with kUnreadable and leaves the reader's status alone).
using LinkReader = std::function<bool(int64_t slot, int32_t& link)>;

// Walks the free chain from the header's FirstFree through links read by
// link_of, within the slots the file's size holds. Reads each link of the
// chain a few times at most (a cycle is found by two readers of the chain
// running at different paces, not by a table), however large the file.
// A chain found whole with FreeCount slots is walked once more to fill
// on_chain (no_memory when its bits cannot be had).
void WalkFreeChain(SlotSurvey& survey, const LinkReader& link_of);

// The class of whole slot `slot` (1 .. whole_slots) starting with the four
// bytes first_four, given the walk.
SlotClass ClassifySlot(const SlotSurvey& survey, int64_t slot, int32_t first_four);

// The same from the record's bytes (at least four).
SlotClass ClassifyRecord(const SlotSurvey& survey, int64_t slot, const uint8_t* record);

// Whether a slot whose first four bytes read first_four holds a live
// record: they are zero.
inline bool StartsLive(int32_t first_four) { return first_four == 0; }

// Whether a record (at least four bytes) is live.
inline bool IsLiveRecord(const uint8_t* record) { return StartsLive(GetInt32(record)); }

// Slot counts of a file, class by class.
struct SlotCounts {
  int64_t live = 0;
  int64_t deleted = 0;
  int64_t suspect = 0;
  int64_t partial = 0;  // 0 or 1

  void Add(SlotClass slot_class);
  // Deleted slots the walk did not reach: cut off from the chain.
  int64_t deleted_cut_off(const SlotSurvey& survey) const { return deleted - survey.chain_length; }
};

}  // namespace tsfx::engine

#endif  // TSFX_ENGINE_DATA_SLOT_CLASS_H_
