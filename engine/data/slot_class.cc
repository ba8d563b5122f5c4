/*
 * Works out from a data file's size, header and free-chain links which slots are live, deleted,
 * suspect or cut off. SurveySlots first derives the slot counts and the largest believable link,
 * then WalkFreeChain follows the chain through a caller's LinkReader and records in the same
 * SlotSurvey how it ended. ClassifySlot reads that survey, so it gives its sharpest answer after
 * the walk: a chain that proved whole decides by membership, otherwise the slot's own link has to
 * do. The walk needs constant memory, and a bitmap of the slots is built only once the chain
 * agrees with the header.
 */
#include "engine/data/slot_class.h"

#include <iterator>
#include <new>

#include "engine/core/coding.h"
#include "engine/data/database.h"

namespace tsfx::engine {
namespace {

// Indexed by the numeric value of SlotClass, and ParseSlotClass casts the index back, so the order
// must stay that of the enumerators.
constexpr const char* kClassNames[] = {"live", "deleted", "suspect", "partial"};

// Limits the length taken from a header; a length given by the layout is not held against it.
constexpr int32_t kLargestRecordLength = 65535;

// One step along the chain.
enum class Step : uint8_t { kNext, kEnd, kInvalid, kBeyondEnd, kUnreadable };

// Reads links and judges them against the survey. It keeps references to both constructor
// arguments, so it must not outlive them. The last link stays available after a refused step, so
// the walk can report what stopped it.
class ChainReader {
 public:
  ChainReader(const SlotSurvey& survey, const LinkReader& link_of)
      : survey_(survey), link_of_(link_of) {}

  // The link of slot; next := it when it is another slot of the file.
  Step Follow(int64_t slot, int64_t& next) {
    if (!link_of_(slot, link_)) return Step::kUnreadable;
    // Must come before the plausibility test, which accepts -1 as well and would let the end of
    // the chain pass as a slot.
    if (link_ == -1) return Step::kEnd;
    if (!IsPlausibleLink(link_, survey_.link_limit)) return Step::kInvalid;
    // With 9 whole slots and a link limit of 12, link 11 points past the end of the file, while 13
    // or 0 is invalid.
    if (link_ > survey_.whole_slots) return Step::kBeyondEnd;
    next = link_;
    return Step::kNext;
  }
  int32_t link() const { return link_; }

  // Moves slot `steps` links on; false when the chain does not reach that
  // far (which a chain already known to be a cycle always does).
  bool Advance(int64_t& slot, int64_t steps) {
    for (int64_t i = 0; i < steps; ++i) {
      // The slot is passed by value and as the output, so it changes only on a good step and
      // otherwise stays where the chain stopped.
      if (Follow(slot, slot) != Step::kNext) return false;
    }
    return true;
  }

 private:
  const SlotSurvey& survey_;
  const LinkReader& link_of_;
  int32_t link_ = 0;
};

}  // namespace

const char* SlotClassName(SlotClass slot_class) {
  return kClassNames[static_cast<size_t>(slot_class)];
}

// Matches the whole word with its case, and leaves slot_class unchanged when no name fits.
bool ParseSlotClass(std::string_view word, SlotClass& slot_class) {
  for (size_t i = 0; i < std::size(kClassNames); ++i) {
    if (word == kClassNames[i]) {
      slot_class = static_cast<SlotClass>(i);
      return true;
    }
  }
  return false;
}

DataHeaderFields DecodeDataHeader(const uint8_t* image) {
  DataHeaderFields h;
  h.FirstFree = GetInt32(image + data_header::kFirstFree);
  h.FreeCount = GetInt32(image + data_header::kFreeCount);
  h.SlotCount = GetInt32(image + data_header::kSlotCount);
  h.SlotSize = GetInt32(image + data_header::kSlotSize);
  h.KeyCount = image[data_header::kKeyCount];
  h.Modified = image[data_header::kModified];
  return h;
}

// The layout's length wins over the header's, and 0 means that no usable length is known. Without
// a layout length, a header value of 221 is taken and one of 70000 gives 0.
int32_t ReadingRecordLength(int32_t header_slot_size, int32_t layout_record_length) {
  if (layout_record_length > 0) return layout_record_length;
  if (header_slot_size >= data_header::kSize && header_slot_size <= kLargestRecordLength) {
    return header_slot_size;
  }
  return 0;
}

// Here the header wins and the layout is the fallback, the reverse of the record length. A header
// count of 9 with a layout count of 5 gives 5; -1 means neither is within 0 to kMaxKeys.
int EffectiveKeyCount(int header_key_count, int layout_key_count) {
  if (header_key_count >= 0 && header_key_count <= kMaxKeys) return header_key_count;
  if (layout_key_count >= 0 && layout_key_count <= kMaxKeys) return layout_key_count;
  return -1;
}

namespace {

SlotSurvey Survey(int64_t file_size, int32_t record_length, const DataHeaderFields* header) {
  SlotSurvey survey;
  survey.file_size = file_size;
  survey.record_length = record_length >= data_header::kSize ? record_length : 0;
  survey.header_present = header != nullptr && file_size >= data_header::kSize;
  if (survey.header_present) survey.header = *header;
  // Keeps a length of 0 out of the division, and a file shorter than one record from giving -1
  // slots.
  if (survey.record_length > 0 && file_size >= survey.record_length) {
    // Slot 0 is the header record and is not counted. A file of 2310 bytes with 221-byte records
    // has 10 whole records, hence 9 slots, and 100 partial bytes.
    survey.whole_slots = file_size / survey.record_length - 1;
    survey.partial_bytes = file_size % survey.record_length;
  }
  survey.link_limit = survey.whole_slots;
  // When the header counts more slots than the file holds, links to the lost slots are still
  // believable, so the limit rises to SlotCount. The header's count is used only if its record
  // length agrees with the one in use.
  if (survey.header_present && survey.header.SlotSize == survey.record_length &&
      survey.header.SlotCount > survey.whole_slots) {
    survey.link_limit = survey.header.SlotCount;
  }
  return survey;
}

}  // namespace

// The header is decoded before the file size is looked at, so a non-null buffer must hold all
// header fields even for a shorter file.
SlotSurvey SurveySlots(int64_t file_size, int32_t record_length, const uint8_t* header) {
  if (header == nullptr) return Survey(file_size, record_length, nullptr);
  const DataHeaderFields fields = DecodeDataHeader(header);
  return Survey(file_size, record_length, &fields);
}

SlotSurvey SurveySlots(int64_t file_size, int32_t record_length, const DataHeaderFields& header) {
  return Survey(file_size, record_length, &header);
}

// Link 0 is refused because slot 0 is the header record and can never be free.
bool IsPlausibleLink(int32_t link, int64_t link_limit) {
  return link == -1 || (link >= 1 && link <= link_limit);
}

// Slot n is bit n - 1, so slot 65 is bit 0 of word 1. With an empty bitmap the answer is false.
bool SlotSurvey::OnChain(int64_t slot) const {
  if (slot < 1) return false;
  const auto bit = static_cast<uint64_t>(slot - 1);
  const auto word = static_cast<size_t>(bit / 64);
  return word < on_chain.size() && ((on_chain[word] >> (bit % 64)) & 1) != 0;
}

namespace {

// Notes the slots of a chain already found whole, which the same reader
// gives again.
bool NoteChain(SlotSurvey& survey, const LinkReader& link_of) {
  // Rounds up to whole 64-bit words, so 65 slots take two. This allocation can throw, which
  // WalkFreeChain catches.
  survey.on_chain.assign(static_cast<size_t>((survey.whole_slots + 63) / 64), 0);
  int64_t slot = survey.header.FirstFree;
  for (int64_t i = 0; i < survey.chain_length; ++i) {
    // Checked again although the first walk passed, because a reader that now answers differently
    // would otherwise index outside the bitmap.
    if (slot < 1 || slot > survey.whole_slots) return false;
    const auto bit = static_cast<uint64_t>(slot - 1);
    survey.on_chain[static_cast<size_t>(bit / 64)] |= uint64_t{1} << (bit % 64);
    int32_t link = 0;
    if (!link_of(slot, link)) return false;
    slot = link;
  }
  return slot == -1;
}

void WalkTheChain(SlotSurvey& survey, const LinkReader& link_of);

}  // namespace

// Sets chain_trusted only if the chain ends in -1, its length equals the header's FreeCount and a
// second reading gives a chain of the same length. A whole chain with another length keeps the end
// kWhole but is not used for membership. Results of an earlier walk are cleared first, so a survey
// can be walked again.
void WalkFreeChain(SlotSurvey& survey, const LinkReader& link_of) {
  survey.chain_trusted = false;
  survey.no_memory = false;
  survey.on_chain.clear();
  WalkTheChain(survey, link_of);
  if (survey.chain_end != ChainEnd::kWhole || survey.chain_length != survey.header.FreeCount) {
    return;
  }
  bool noted = false;
  try {
    noted = NoteChain(survey, link_of);
  } catch (const std::bad_alloc&) {
    survey.on_chain.clear();
    survey.no_memory = true;
    return;
  }
  if (noted) {
    survey.chain_trusted = true;
  } else {
    // The reader gave other links the second time: trust neither walk.
    survey.on_chain.clear();
    survey.chain_end = ChainEnd::kUnreadable;
  }
}

namespace {

// Finds how the chain ends without remembering the slots seen. For 1, 2, 3 and back to 2, the
// first loop yields lambda 2, the second stage mu 1, and the result is length 3 with slot 3
// linking back to 2.
void WalkTheChain(SlotSurvey& survey, const LinkReader& link_of) {
  survey.chain_length = 0;
  survey.chain_stop_slot = 0;
  survey.chain_stop_link = 0;
  if (!survey.header_present || survey.record_length == 0) {
    survey.chain_end = ChainEnd::kNotWalked;
    return;
  }
  const int64_t head = survey.header.FirstFree;
  if (head == -1) {
    survey.chain_end = ChainEnd::kWhole;
    return;
  }
  // For a bad head chain_stop_slot stays 0, since the link came from the header and not from a
  // slot.
  if (!IsPlausibleLink(survey.header.FirstFree, survey.link_limit)) {
    survey.chain_end = ChainEnd::kHeadInvalid;
    survey.chain_stop_link = survey.header.FirstFree;
    return;
  }
  if (head > survey.whole_slots) {
    survey.chain_end = ChainEnd::kBeyondEnd;
    survey.chain_stop_link = survey.header.FirstFree;
    return;
  }
  // 1. The hare runs ahead; the tortoise jumps to it at every power of two.
  //    They meet only on a cycle, whose length lambda is then known.
  ChainReader chain(survey, link_of);
  int64_t tortoise = head;
  int64_t hare = head;
  int64_t reached = 1;  // slots the hare has stood on
  int64_t power = 1;
  int64_t lambda = 0;
  for (;;) {
    int64_t next = 0;
    const Step step = chain.Follow(hare, next);
    if (step != Step::kNext) {
      switch (step) {
        case Step::kEnd:
          survey.chain_end = ChainEnd::kWhole;
          survey.chain_length = reached;
          break;
        case Step::kInvalid:
          survey.chain_end = ChainEnd::kLinkInvalid;
          survey.chain_stop_slot = hare;
          survey.chain_stop_link = chain.link();
          // Zero in the first four bytes marks a live record, so the slot holding it is not
          // counted. If slot 3 links to 7 and 7 holds 0, the length is 1.
          survey.chain_length = chain.link() == 0 ? reached - 1 : reached;
          break;
        case Step::kBeyondEnd:
          survey.chain_end = ChainEnd::kBeyondEnd;
          survey.chain_stop_slot = hare;
          survey.chain_stop_link = chain.link();
          survey.chain_length = reached;
          break;
        default:
          survey.chain_end = ChainEnd::kUnreadable;
          survey.chain_length = reached;
          break;
      }
      return;
    }
    hare = next;
    ++lambda;
    // Tested before reached is raised, since the hare has then come back to a slot it already
    // counted.
    if (hare == tortoise) break;
    ++reached;
    if (lambda == power) {
      tortoise = hare;
      power *= 2;
      lambda = 0;
    }
  }
  // 2. The start of the cycle: two readers lambda apart from the head meet
  //    on it after mu steps.
  int64_t behind = head;
  int64_t ahead = head;
  int64_t mu = 0;
  // The links were all readable a moment ago, so a failure here means that the reader changed its
  // answers. The length then stays 0.
  if (!chain.Advance(ahead, lambda)) {
    survey.chain_end = ChainEnd::kUnreadable;
    return;
  }
  while (behind != ahead) {
    if (!chain.Advance(behind, 1) || !chain.Advance(ahead, 1)) {
      survey.chain_end = ChainEnd::kUnreadable;
      return;
    }
    ++mu;
  }
  // 3. The slot that links back: lambda - 1 links on from the start.
  int64_t last = behind;
  if (!chain.Advance(last, lambda - 1)) {
    survey.chain_end = ChainEnd::kUnreadable;
    return;
  }
  survey.chain_end = ChainEnd::kCycle;
  survey.chain_length = mu + lambda;
  survey.chain_stop_slot = last;
  // The cast loses nothing, as slot numbers on the chain come from 32-bit links or the 32-bit
  // head.
  survey.chain_stop_link = static_cast<int32_t>(behind);
}

}  // namespace

// The order of the tests matters. A slot beyond the whole ones has no complete record to judge,
// and live comes before any chain question. With chain_trusted set, a slot that holds a believable
// link but is not on the chain is suspect; without it, the same slot counts as deleted.
SlotClass ClassifySlot(const SlotSurvey& survey, int64_t slot, int32_t first_four) {
  if (slot > survey.whole_slots) return SlotClass::kPartial;
  if (StartsLive(first_four)) return SlotClass::kLive;
  if (survey.chain_trusted) return survey.OnChain(slot) ? SlotClass::kDeleted : SlotClass::kSuspect;
  if (IsPlausibleLink(first_four, survey.link_limit)) return SlotClass::kDeleted;
  // The slot the walk stopped at is on the chain, whatever its link says.
  if (survey.chain_end == ChainEnd::kLinkInvalid && slot == survey.chain_stop_slot) {
    return SlotClass::kDeleted;
  }
  return SlotClass::kSuspect;
}

// Looks at the first four bytes alone, so a partly read record is enough if it has those.
SlotClass ClassifyRecord(const SlotSurvey& survey, int64_t slot, const uint8_t* record) {
  return ClassifySlot(survey, slot, GetInt32(record));
}

// There is no default case, so a value outside the four classes would be added to none of the
// counts.
void SlotCounts::Add(SlotClass slot_class) {
  switch (slot_class) {
    case SlotClass::kLive:
      ++live;
      break;
    case SlotClass::kDeleted:
      ++deleted;
      break;
    case SlotClass::kSuspect:
      ++suspect;
      break;
    case SlotClass::kPartial:
      ++partial;
      break;
  }
}

}  // namespace tsfx::engine
