#include "engine/data/slot_class.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/coding.h"
#include "engine/core/isam_file.h"
#include "engine/core/status.h"
#include "engine/data/database.h"
#include "testing/dos_support.h"
#include "testing/engine_test_support.h"
#include "testing/sanitizers.h"

namespace tsfx::engine {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::EngineTest;

constexpr int32_t kLength = 40;

// A data file image built slot by slot: a header, then records that are
// live (four zero bytes, then a pattern) unless given a first word.
class Image {
 public:
  explicit Image(int slots) : bytes_(static_cast<size_t>((slots + 1) * kLength), 0) {
    for (int s = 1; s <= slots; ++s) {
      for (int32_t i = 4; i < kLength; ++i) At(s)[i] = static_cast<uint8_t>(s * 13 + i);
    }
    Header(-1, 0, slots);
  }
  void Header(int32_t first_free, int32_t free_count, int32_t slot_count) {
    PutInt32(&bytes_[data_header::kFirstFree], first_free);
    PutInt32(&bytes_[data_header::kFreeCount], free_count);
    PutInt32(&bytes_[data_header::kSlotCount], slot_count);
    PutInt32(&bytes_[data_header::kSlotSize], kLength);
    bytes_[data_header::kKeyCount] = 2;
  }
  // The free chain through these slots, in order, ending with -1.
  void Chain(const std::vector<int32_t>& slots, int32_t slot_count) {
    for (size_t i = 0; i < slots.size(); ++i) {
      PutInt32(At(slots[i]), i + 1 < slots.size() ? slots[i + 1] : -1);
    }
    Header(slots.empty() ? -1 : slots[0], static_cast<int32_t>(slots.size()), slot_count);
  }
  void Word(int slot, uint32_t word) { PutInt32(At(slot), static_cast<int32_t>(word)); }
  void Fill(int slot, uint8_t value) { std::memset(At(slot), value, kLength); }
  void GarbleHeader() {
    for (int i = 0; i < data_header::kSize; ++i) bytes_[static_cast<size_t>(i)] = 0xDE;
  }
  void Cut(size_t size) { bytes_.resize(size); }
  const Bytes& bytes() const { return bytes_; }

 private:
  uint8_t* At(int slot) { return &bytes_[static_cast<size_t>(slot * kLength)]; }
  Bytes bytes_;
};

// What the classification makes of an image.
struct Outcome {
  SlotSurvey survey;
  std::vector<SlotClass> classes;  // slot 1 first, then a partial record if any
  SlotCounts counts;
};

Outcome Classify(const Bytes& file) {
  Outcome out;
  out.survey =
      SurveySlots(static_cast<int64_t>(file.size()), kLength,
                  file.size() >= static_cast<size_t>(data_header::kSize) ? file.data() : nullptr);
  WalkFreeChain(out.survey, [&](int64_t slot, int32_t& link) {
    EXPECT_GE(slot, 1);
    EXPECT_LE(slot, out.survey.whole_slots);
    link = GetInt32(&file[static_cast<size_t>(slot * kLength)]);
    return true;
  });
  for (int64_t s = 1; s <= out.survey.whole_slots; ++s) {
    out.classes.push_back(ClassifyRecord(out.survey, s, &file[static_cast<size_t>(s * kLength)]));
  }
  if (out.survey.partial_bytes > 0) {
    out.classes.push_back(ClassifySlot(out.survey, out.survey.whole_slots + 1, 0));
  }
  for (const SlotClass c : out.classes) out.counts.Add(c);
  return out;
}

struct Case {
  const char* name;
  std::function<Bytes()> make;
  ChainEnd chain_end;
  int64_t chain_length;
  int64_t whole_slots;
  SlotCounts counts;
  int64_t deleted_cut_off;
  std::vector<int> suspect_slots;
};

// Twelve slots: 3, 7 and 10 released (chain 10 -> 7 -> 3), slot 5 a live
// record whose first bytes were damaged into text.
Image Sample() {
  Image image(12);
  image.Chain({10, 7, 3}, 12);
  image.Word(5, 0x41424344);
  return image;
}

const Case kCases[] = {
    {"ChainWhole",
     [] { return Sample().bytes(); },
     ChainEnd::kWhole,
     3,
     12,
     SlotCounts{8, 3, 1, 0},
     0,
     {5}},
    // The link of slot 7 damaged: 7 stays deleted (the walk reached it), 3
    // is cut off but still starts with a plausible link.
    {"ChainCut",
     [] {
       Image image = Sample();
       image.Word(7, 0x7F00FF00);
       return image.bytes();
     },
     ChainEnd::kLinkInvalid,
     2,
     12,
     SlotCounts{8, 3, 1, 0},
     1,
     {5}},
    // The chain reached -1 through the FreeCount's three slots: nothing can
    // have been cut off from it, so slots 5 and 6, off the chain, are
    // suspect even though they start with links that look valid.
    {"PlausibleLinksOffAWholeChain",
     [] {
       Image image(12);
       image.Chain({10, 7, 3}, 12);
       image.Word(5, 2);
       image.Word(6, 0xFFFFFFFF);
       return image.bytes();
     },
     ChainEnd::kWhole,
     3,
     12,
     SlotCounts{7, 3, 2, 0},
     0,
     {5, 6}},
    // The same with FreeCount 5: two released slots may have been cut off,
    // and 5 and 6 are taken for them.
    {"PlausibleLinksAndAFreeCountAboveTheChain",
     [] {
       Image image(12);
       image.Chain({10, 7, 3}, 12);
       image.Header(10, 5, 12);
       image.Word(5, 2);
       image.Word(6, 0xFFFFFFFF);
       return image.bytes();
     },
     ChainEnd::kWhole,
     3,
     12,
     SlotCounts{7, 5, 0, 0},
     2,
     {}},
    // Nothing of the header to go by: every released slot still reads as
    // deleted from its link, the slots from the file's size.
    {"HeaderGarbled",
     [] {
       Image image = Sample();
       image.GarbleHeader();
       return image.bytes();
     },
     ChainEnd::kHeadInvalid,
     0,
     12,
     SlotCounts{8, 3, 1, 0},
     3,
     {5}},
    // Cut to 8 slots and 17 bytes: the head (10) lies beyond the end, 7 and
    // 3 are cut off, 7's link to 3 and 3's -1 still plausible.
    {"FileCut",
     [] {
       Image image = Sample();
       image.Cut(9 * kLength + 17);
       return image.bytes();
     },
     ChainEnd::kBeyondEnd,
     0,
     8,
     SlotCounts{5, 2, 1, 1},
     2,
     {5}},
    // A link to a slot the header counts but the cut took away is a
    // plausible link still: 4 is deleted, cut off from the chain.
    {"FileCutLinkBeyondTheEnd",
     [] {
       Image image(12);
       image.Chain({3, 11, 6}, 12);
       image.Word(4, 12);
       image.Cut(9 * kLength);
       return image.bytes();
     },
     ChainEnd::kBeyondEnd,
     1,
     8,
     SlotCounts{5, 3, 0, 0},
     2,
     {}},
    // With the header garbled too there is no count to go by: only the
    // file's size, and such a link is none.
    {"FileCutAndHeaderGarbled",
     [] {
       Image image(12);
       image.Chain({3, 11, 6}, 12);
       image.Cut(9 * kLength);
       image.GarbleHeader();
       return image.bytes();
     },
     ChainEnd::kHeadInvalid,
     0,
     8,
     SlotCounts{6, 1, 1, 0},
     1,
     {3}},
    // The header says no slot is free and the chain is empty: six records
    // of 0xFF are no released slots but damaged ones.
    {"AllFF",
     [] {
       Image image(6);
       for (int s = 1; s <= 6; ++s) image.Fill(s, 0xFF);
       return image.bytes();
     },
     ChainEnd::kWhole,
     0,
     6,
     SlotCounts{0, 0, 6, 0},
     0,
     {1, 2, 3, 4, 5, 6}},
    // The same with FreeCount 6: six slots may have been cut off from an
    // empty chain, and each starts with -1.
    {"AllFFWithFreeCount",
     [] {
       Image image(6);
       for (int s = 1; s <= 6; ++s) image.Fill(s, 0xFF);
       image.Header(-1, 6, 6);
       return image.bytes();
     },
     ChainEnd::kWhole,
     0,
     6,
     SlotCounts{0, 6, 0, 0},
     6,
     {}},
    {"Cycle",
     [] {
       Image image = Sample();
       image.Word(3, 10);  // 10 -> 7 -> 3 -> 10
       return image.bytes();
     },
     ChainEnd::kCycle,
     3,
     12,
     SlotCounts{8, 3, 1, 0},
     0,
     {5}},
    {"HeaderOnly", [] { return Image(0).bytes(); }, ChainEnd::kWhole, 0, 0, SlotCounts{}, 0, {}},
    {"ShorterThanAHeader",
     [] {
       Image image(0);
       image.Cut(20);
       return image.bytes();
     },
     ChainEnd::kNotWalked,
     0,
     0,
     SlotCounts{},
     0,
     {}},
    // A header but less than one record: no slot, and the bytes are not a
    // partial record either (there is no whole header record before them).
    {"ShorterThanARecord",
     [] {
       Image image(0);
       image.Cut(30);
       return image.bytes();
     },
     ChainEnd::kWhole,
     0,
     0,
     SlotCounts{},
     0,
     {}},
};

class SlotClassTableTest : public ::testing::TestWithParam<Case> {};

TEST_P(SlotClassTableTest, ClassifiesEverySlot) {
  const Case& c = GetParam();
  const Outcome out = Classify(c.make());
  EXPECT_EQ(out.survey.chain_end, c.chain_end);
  EXPECT_EQ(out.survey.chain_length, c.chain_length);
  EXPECT_EQ(out.survey.whole_slots, c.whole_slots);
  EXPECT_EQ(out.counts.live, c.counts.live);
  EXPECT_EQ(out.counts.deleted, c.counts.deleted);
  EXPECT_EQ(out.counts.suspect, c.counts.suspect);
  EXPECT_EQ(out.counts.partial, c.counts.partial);
  EXPECT_EQ(out.counts.deleted_cut_off(out.survey), c.deleted_cut_off);
  std::vector<int> suspect;
  for (size_t i = 0; i < out.classes.size(); ++i) {
    if (out.classes[i] == SlotClass::kSuspect) suspect.push_back(static_cast<int>(i + 1));
  }
  EXPECT_EQ(suspect, c.suspect_slots);
}

INSTANTIATE_TEST_SUITE_P(Samples, SlotClassTableTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param) {
                           return std::string(param.param.name);
                         });

// The live rule looks at the first four bytes and nothing else.
TEST(SlotClassTest, LiveRecordsStartWithFourZeroBytes) {
  struct LiveCase {
    std::vector<uint8_t> record;
    bool live;
  };
  const LiveCase cases[] = {
      {{0, 0, 0, 0}, true},     {{0, 0, 0, 0, 0xFF, 0xFF}, true},
      {{1, 0, 0, 0, 0}, false}, {{0, 0, 0, 0x80}, false},
      {{0, 0, 1, 0}, false},    {{0xFF, 0xFF, 0xFF, 0xFF}, false},
  };
  SlotSurvey survey;
  survey.whole_slots = 1;
  for (const LiveCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.record));
    EXPECT_EQ(IsLiveRecord(c.record.data()), c.live);
    EXPECT_EQ(StartsLive(GetInt32(c.record.data())), c.live);
    EXPECT_EQ(ClassifyRecord(survey, 1, c.record.data()) == SlotClass::kLive, c.live);
  }
}

TEST(SlotClassTest, CycleNamesTheSlotThatLinksBack) {
  Image image = Sample();
  image.Word(3, 7);  // 10 -> 7 -> 3 -> 7
  const Outcome out = Classify(image.bytes());
  EXPECT_EQ(out.survey.chain_end, ChainEnd::kCycle);
  EXPECT_EQ(out.survey.chain_stop_slot, 3);
  EXPECT_EQ(out.survey.chain_stop_link, 7);
  EXPECT_EQ(out.survey.chain_length, 3);
}

TEST(SlotClassTest, ALongChainIsWalkedWithoutAVisitedTable) {
  // 2000 slots released in a scattered order, then closed into a cycle at
  // the end: found, and each link read only a few times.
  constexpr int kSlots = 2000;
  Image image(kSlots);
  std::vector<int32_t> order;
  for (int i = 0; i < kSlots; ++i) order.push_back((i * 7 + 3) % kSlots + 1);
  image.Chain(order, kSlots);
  image.Word(order.back(), static_cast<uint32_t>(order[500]));
  const Bytes file = image.bytes();
  SlotSurvey survey = SurveySlots(static_cast<int64_t>(file.size()), kLength, file.data());
  int64_t reads = 0;
  WalkFreeChain(survey, [&](int64_t slot, int32_t& link) {
    ++reads;
    link = GetInt32(&file[static_cast<size_t>(slot * kLength)]);
    return true;
  });
  EXPECT_EQ(survey.chain_end, ChainEnd::kCycle);
  EXPECT_EQ(survey.chain_length, kSlots);
  EXPECT_EQ(survey.chain_stop_slot, order.back());
  EXPECT_EQ(survey.chain_stop_link, order[500]);
  EXPECT_LE(reads, 6 * kSlots);
}

TEST(SlotClassTest, AnUnreadableLinkEndsTheWalkAndLeavesTheRestToTheLinks) {
  const Bytes file = Sample().bytes();
  SlotSurvey survey = SurveySlots(static_cast<int64_t>(file.size()), kLength, file.data());
  WalkFreeChain(survey, [&](int64_t slot, int32_t& link) {
    if (slot == 7) return false;
    link = GetInt32(&file[static_cast<size_t>(slot * kLength)]);
    return true;
  });
  EXPECT_EQ(survey.chain_end, ChainEnd::kUnreadable);
  EXPECT_EQ(ClassifyRecord(survey, 3, &file[3 * kLength]), SlotClass::kDeleted);
}

// A whole chain in a file of millions of slots, and no memory left for the
// bits of its slots: the chain is not trusted and the survey says why, so
// that no caller takes a live record for a deleted one; nothing throws.
TEST(SlotClassTest, NoMemoryForTheChainsBitsIsSaid) {
  if (tsfx::testing::kSanitized) {
    GTEST_SKIP() << "the sanitizers' shadow memory needs a large address space";
  }
  const int child = platform::testing::RunInChild([] {
    DataHeaderFields header;
    header.SlotSize = kLength;
    header.FirstFree = 1;
    header.FreeCount = 1;
    header.SlotCount = 9'000'000;
    SlotSurvey survey = SurveySlots(int64_t{kLength} * 9'000'001, kLength, header);
    const std::string status = platform::testing::ReadHostFile("/proc/self/status");
    const size_t at = status.find("VmSize:");
    if (at == std::string::npos) return 9;
    const rlim_t size = std::stoull(status.substr(at + 7)) * 1024;
    const struct rlimit limit = {size + (256 << 10), size + (256 << 10)};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) return 8;
    WalkFreeChain(survey, [](int64_t slot, int32_t& link) {
      link = slot == 1 ? -1 : 0;
      return true;
    });
    return survey.no_memory && !survey.chain_trusted ? 0 : 1;
  });
  EXPECT_EQ(child, 0);
}

TEST(SlotClassTest, NamesAndTheirInverse) {
  for (const SlotClass c :
       {SlotClass::kLive, SlotClass::kDeleted, SlotClass::kSuspect, SlotClass::kPartial}) {
    SlotClass back = SlotClass::kLive;
    ASSERT_TRUE(ParseSlotClass(SlotClassName(c), back));
    EXPECT_EQ(back, c);
  }
  SlotClass unchanged = SlotClass::kSuspect;
  EXPECT_FALSE(ParseSlotClass("Live", unchanged));
  EXPECT_EQ(unchanged, SlotClass::kSuspect);
}

TEST(SlotClassTest, ImplausibleHeaderFieldsGiveWayToTheOwnersLayout) {
  EXPECT_EQ(EffectiveKeyCount(5, 5), 5);
  EXPECT_EQ(EffectiveKeyCount(3, 5), 3);  // plausible: checked as it is
  EXPECT_EQ(EffectiveKeyCount(222, 5), 5);
  EXPECT_EQ(EffectiveKeyCount(222, -1), -1);
  EXPECT_EQ(ReadingRecordLength(221, 0), 221);
  EXPECT_EQ(ReadingRecordLength(-272716322, 221), 221);
  EXPECT_EQ(ReadingRecordLength(-272716322, 0), 0);
  EXPECT_EQ(ReadingRecordLength(20, 0), 0);
}

// The file layer reaches past 2 GiB only through the 64-bit calls: a sparse
// file of 3 GiB and one of 5 GiB, made with ftruncate (no disk used).
class LargeFileTest : public EngineTest {
 protected:
  void MakeSparse(const char* name, int64_t size, int64_t marked_at) {
    const int fd = ::open(name, O_CREAT | O_TRUNC | O_RDWR, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    const uint8_t mark[4] = {1, 2, 3, 4};
    ASSERT_EQ(::pwrite(fd, mark, 4, static_cast<off_t>(marked_at)), 4);
    ::close(fd);
  }
};

TEST_F(LargeFileTest, SizesAndReadsBeyondTwoGiB) {
  constexpr int64_t kSize = int64_t{3} << 30;
  MakeSparse("BIG.DAT", kSize, kSize - 100);
  IsamFile file;
  InitFile(file, "BIG.DAT");
  ASSERT_TRUE(OpenFile(file, /*shared=*/true, /*readOnly=*/true));
  int64_t size = 0;
  ASSERT_TRUE(FileSize64(file, size));
  EXPECT_EQ(size, kSize);
  uint8_t got[4] = {};
  ASSERT_TRUE(ReadAtPosition(file, kSize - 100, 4, got));
  EXPECT_EQ(got[0], 1);
  EXPECT_EQ(got[3], 4);
  EXPECT_FALSE(ReadAtPosition(file, kSize - 2, 4, got));
  EXPECT_ISAM_ERROR(kErrShortRead);
  CloseFile(file);
  std::remove("BIG.DAT");
}

TEST_F(LargeFileTest, AFileBeyondFourGiBIsBeyondReach) {
  constexpr int64_t kSize = int64_t{5} << 30;
  MakeSparse("HUGE.DAT", kSize, 0);
  IsamFile file;
  InitFile(file, "HUGE.DAT");
  ASSERT_TRUE(OpenFile(file, /*shared=*/true, /*readOnly=*/true));
  int64_t size = 0;
  ASSERT_TRUE(FileSize64(file, size));
  EXPECT_EQ(size, kSize);
  EXPECT_TRUE(SurveySlots(size, 221, nullptr).beyond_reach());
  uint8_t got[4] = {};
  EXPECT_FALSE(ReadAtPosition(file, kLargestReadableFile - 1, 4, got));
  EXPECT_ISAM_ERROR(kErrShortRead);
  CloseFile(file);
  std::remove("HUGE.DAT");
}

}  // namespace
}  // namespace tsfx::engine
