/*
 * Checks the name operations through one table of cases, then runs CopyWholeFile against a DOS
 * layer that can be made to fail and a heap of limited size. Each name case goes through Apply,
 * which turns any outcome into a string. Each copy case makes its source, then narrows the heap or
 * arms a fault, then notes the free heap, and only then copies. Afterwards the files, the open
 * handles and the free heap are compared with what the case expects.
 */
#include "engine/core/names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "engine/core/status.h"
#include "platform/dos/fault_injecting_dos.h"
#include "platform/heap/bounded_heap.h"
#include "testing/engine_test_support.h"

namespace tsfx::engine {
namespace {

using platform::DosService;
using testing::EngineTest;

// Every name operation, each result written as one string.
enum class NameOp { kTrimBlanks, kSplit, kHasExtension, kForceExtension, kCopyBufferSize };

struct NameCase {
  const char* name;
  NameOp op;
  std::string input;
  std::string argument;  // the extension of ForceExtension
  std::string expected;
};
// googletest finds PrintTo by the type of its argument and shows the case name in a failure
// message instead of the raw bytes of the struct.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

// Packs every output of an operation, including output parameters, into one string, so that a
// single comparison in the test covers all operations.
std::string Apply(const NameCase& c) {
  switch (c.op) {
    case NameOp::kTrimBlanks: {
      std::string s = c.input;
      TrimBlanks(s);
      return s;
    }
    case NameOp::kSplit: {
      // The start values show that both outputs are overwritten even when a part is empty: an
      // empty name has to give "|", with no "stale" left in it.
      std::string first = "stale";
      std::string second = "stale";
      SplitDatabaseName(c.input, first, second);
      return first + "|" + second;
    }
    case NameOp::kHasExtension: {
      // No case expects 99, so "false@0" for a name without a dot proves that the position is
      // written in that case too. Positions count from 1: the dot of "BASE.DAT" is at 5.
      uint16_t dot_pos = 99;
      const bool has = HasExtension(c.input, dot_pos);
      return (has ? "true@" : "false@") + std::to_string(dot_pos);
    }
    case NameOp::kForceExtension:
      return ForceExtension(c.input, c.argument);
    case NameOp::kCopyBufferSize:
      // The input is the free heap size in decimal. The result is the largest multiple of 2048
      // that fits, at most 63488 (31 * 2048): 5000 gives 4096, 2047 gives 0.
      return std::to_string(CopyBufferSize(static_cast<uint32_t>(std::stoul(c.input))));
  }
  // Reached only when op holds none of the enumerators; no case expects "?", so such a case fails.
  return "?";
}

std::string Repeat(char c, size_t n) { return std::string(n, c); }

// The limits act in a fixed order. CutBeforeBlanksGo: 190 letters, two blanks and ";B" are cut to
// 192, which drops the semicolon, so both parts are the name, and then its blanks go.
// Name63KeepsTheDot: 63 letters and the dot fill all 64 places. NameCutTo64First: the cut to 64
// leaves 62 letters and ".X", so the dot no longer lies in a directory; the new extension replaces
// X and is cut to "S".
const NameCase kNameCases[] = {
    {"BlanksAtTheEndsGo", NameOp::kTrimBlanks, " A B  C ", "", "A B  C"},
    {"OnlyBlanksLeaveNothing", NameOp::kTrimBlanks, "   ", "", ""},
    {"OnlyCode32IsABlank", NameOp::kTrimBlanks, "A\tB\xFF", "", "A\tB\xFF"},

    {"BlanksAroundEachPartGo", NameOp::kSplit, " A ; B ", "", "A|B"},
    {"BlanksWithinAPartStay", NameOp::kSplit, " with space/SAM PLE ; I X ", "",
     "with space/SAM PLE|I X"},
    {"BlanksWithinANameWithoutSemicolonStay", NameOp::kSplit, "../with space/SAMPLE ", "",
     "../with space/SAMPLE|../with space/SAMPLE"},
    {"FurtherPartsKeepTheirBlanksForTheirSplit", NameOp::kSplit, "A ; B ; C", "", "A|B ; C"},
    {"NoSemicolonGivesTheNameTwice", NameOp::kSplit, "C:\\DB\\BASE", "",
     "C:\\DB\\BASE|C:\\DB\\BASE"},
    {"FurtherSemicolonsStayInSecond", NameOp::kSplit, "A;B;C", "", "A|B;C"},
    {"EmptySecond", NameOp::kSplit, "A;", "", "A|"},
    {"EmptyFirst", NameOp::kSplit, ";B", "", "|B"},
    {"EmptyName", NameOp::kSplit, "", "", "|"},
    {"CutTo192", NameOp::kSplit, Repeat('A', 200), "", Repeat('A', 192) + "|" + Repeat('A', 192)},
    {"CutBeforeBlanksGo", NameOp::kSplit, Repeat('A', 190) + "  ;B", "",
     Repeat('A', 190) + "|" + Repeat('A', 190)},

    {"Extension", NameOp::kHasExtension, "BASE.DAT", "", "true@5"},
    {"TrailingDot", NameOp::kHasExtension, "BASE.", "", "true@5"},
    {"NoDot", NameOp::kHasExtension, "BASE", "", "false@0"},
    {"DotInBackslashDirectory", NameOp::kHasExtension, "C:\\V1.0\\BASE", "", "false@6"},
    {"DotInSlashDirectory", NameOp::kHasExtension, "C:/V1.0/BASE", "", "false@6"},
    {"ParentDirectory", NameOp::kHasExtension, "..\\DB\\BASE", "", "false@2"},
    {"DotPast192", NameOp::kHasExtension, Repeat('A', 192) + ".DAT", "", "false@0"},

    {"ReplacesExtension", NameOp::kForceExtension, "BASE.DAT", "SAV", "BASE.SAV"},
    {"AfterTrailingDot", NameOp::kForceExtension, "BASE.", "SAV", "BASE.SAV"},
    {"AddsExtension", NameOp::kForceExtension, "BASE", "SAV", "BASE.SAV"},
    {"EmptyNameGetsDotAndExtension", NameOp::kForceExtension, "", "SAV", ".SAV"},
    {"DirectoryDotIsNoExtension", NameOp::kForceExtension, "C:\\V1.0\\BASE", "IX",
     "C:\\V1.0\\BASE.IX"},
    {"OnlyTheLastDotCounts", NameOp::kForceExtension, "BASE.OLD.DAT", "SAV", "BASE.OLD.SAV"},
    {"Name64LosesTheExtension", NameOp::kForceExtension, Repeat('N', 64), "SAV", Repeat('N', 64)},
    {"Name63KeepsTheDot", NameOp::kForceExtension, Repeat('N', 63), "SAV", Repeat('N', 63) + "."},
    {"NameCutTo64First", NameOp::kForceExtension, Repeat('N', 62) + ".X\\DIR", "SAV",
     Repeat('N', 62) + ".S"},
    {"ExtensionCutTo64", NameOp::kForceExtension, "B", Repeat('E', 70), "B." + Repeat('E', 62)},

    {"LargeHeap", NameOp::kCopyBufferSize, "1000000", "", "63488"},
    {"ExactlyTheLargestBuffer", NameOp::kCopyBufferSize, "63488", "", "63488"},
    {"JustBelowTheLargestBuffer", NameOp::kCopyBufferSize, "63487", "", "61440"},
    {"RoundsDownTo2048", NameOp::kCopyBufferSize, "5000", "", "4096"},
    {"ExactlyOneBlock", NameOp::kCopyBufferSize, "2048", "", "2048"},
    {"BelowOneBlock", NameOp::kCopyBufferSize, "2047", "", "0"},
};

class NameOperationTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(NameOperationTest, GivesTheExpectedName) {
  EXPECT_EQ(Apply(GetParam()), GetParam().expected);
}

// The name field becomes part of the test name, so it has to be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(AllOperations, NameOperationTest, ::testing::ValuesIn(kNameCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(SplitDatabaseNameTest, ResultMayBeTheInput) {
  std::string first = " A ; B ";
  std::string second;
  // The input is also the first output. Were "A" stored before the second part is taken, the
  // semicolon would be lost and second would become "A".
  SplitDatabaseName(first, first, second);
  EXPECT_EQ(first, "A");
  EXPECT_EQ(second, "B");
}

// The term i / 257 keeps blocks apart. With i * 13 alone the bytes repeat every 256, and a buffer
// written twice or out of order would go unnoticed; as it is, index 0 gives 0 and index 63488
// gives 247.
std::vector<uint8_t> Pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 13 + i / 257);
  return bytes;
}

// Takes filler blocks from the heap until its largest free block holds
// exactly largest bytes (a multiple of 8).
void LeaveLargestFree(platform::BoundedHeap& heap, uint32_t largest) {
  // Taking the difference shrinks the largest block to the wanted size: from 10000 with 2040
  // wanted it takes 7960. The loop goes on because another free block may still be larger.
  while (heap.LargestFree() > largest) {
    ASSERT_NE(heap.Allocate(heap.LargestFree() - largest), nullptr);
  }
  ASSERT_EQ(heap.LargestFree(), largest);
}

constexpr char kSource[] = "SRC.DAT";
constexpr char kDest[] = "DST.DAT";

class CopyWholeFileTest : public EngineTest {
 protected:
  void MakeSource(int32_t size) {
    testing::WriteHostFile(kSource, Pattern(static_cast<size_t>(size)));
  }

  void Copy(const std::string& dest, bool delete_source) {
    // Leaves only the calls of this copy in the log, which CountsOf relies on.
    dos().ClearLog();
    ResetStatus();
    CopyWholeFile(kSource, dest, delete_source);
  }

  // Gives the byte counts of one service in call order. For reads this is the size asked for, not
  // the size received, as the expected full-sized last read shows.
  std::vector<uint32_t> CountsOf(DosService service) {
    std::vector<uint32_t> counts;
    for (const platform::DosCall& call : dos().log()) {
      if (call.service == service) counts.push_back(call.count);
    }
    return counts;
  }
};

// The buffer field is the expected buffer size, which follows from the largest free block: 5000
// free bytes give 4096.
struct CopyCase {
  const char* name;
  int32_t size;
  uint32_t largest_free;  // 0: the heap as the engine left it
  bool delete_source;
  uint32_t buffer;
};
void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds only the parameter; TestWithParam would bring in a second googletest
// Test base beside the one of EngineTest.
class CopySuccessTest : public CopyWholeFileTest, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(CopySuccessTest, CopiesInBufferSizedRounds) {
  const CopyCase& c = GetParam();
  MakeSource(c.size);
  if (c.largest_free != 0) LeaveLargestFree(heap(), c.largest_free);
  // A failed ASSERT inside LeaveLargestFree returns from that helper only, so the test has to stop
  // itself here.
  if (HasFatalFailure()) return;
  // Taken after the filler blocks, which stay allocated; otherwise they would look like memory the
  // copy failed to return.
  const uint32_t free_before = heap().TotalFree();

  Copy(kDest, c.delete_source);
  ASSERT_ISAM_OK();
  EXPECT_TRUE(testing::ReadHostFile(kDest) == Pattern(static_cast<size_t>(c.size)));
  EXPECT_EQ(testing::HostFileExists(kSource), !c.delete_source);
  EXPECT_EQ(dos().open_handles(), 0);
  EXPECT_EQ(heap().TotalFree(), free_before);

  std::vector<uint32_t> writes;
  // Builds the expected writes: 150000 bytes with a buffer of 63488 give 63488, 63488 and 23024,
  // hence four reads. An empty source gives no write and one read.
  for (uint32_t left = static_cast<uint32_t>(c.size); left > 0; left -= std::min(left, c.buffer)) {
    writes.push_back(std::min(left, c.buffer));
  }
  EXPECT_EQ(CountsOf(DosService::kWrite), writes);
  EXPECT_EQ(CountsOf(DosService::kRead), std::vector<uint32_t>(writes.size() + 1, c.buffer))
      << "reads of the buffer's size until one gives nothing";
}

INSTANTIATE_TEST_SUITE_P(Sizes, CopySuccessTest,
                         ::testing::Values(CopyCase{"HeapOfExactlyOneBlock", 5000, 2048, false,
                                                    2048},
                                           CopyCase{"HeapBetweenBlocks", 10000, 5000, false, 4096},
                                           CopyCase{"EmptySource", 0, 0, false, 63488},
                                           CopyCase{"EmptySourceMoved", 0, 0, true, 63488},
                                           CopyCase{"SeveralRounds", 150000, 0, false, 63488},
                                           CopyCase{"SeveralRoundsMoved", 150000, 0, true, 63488}),
                         [](const auto& p) { return std::string(p.param.name); });

// The arm field is a plain function pointer, so only lambdas without captures fit. The dest_size
// field tells how far the copy came: -1 before the file is created, 0 before any data, 3000 when
// the disk fills, 10000 once all is copied.
struct CopyFailureCase {
  const char* name;
  int32_t source_size;  // -1: no source
  void (*arm)(platform::FaultInjectingDos& dos, platform::BoundedHeap& heap);
  const char* dest;
  bool delete_source;
  int16_t code;
  int64_t dest_size;  // -1: not created
};
void PrintTo(const CopyFailureCase& c, std::ostream* os) { *os << c.name; }

class CopyFailureTest : public CopyWholeFileTest,
                        public ::testing::WithParamInterface<CopyFailureCase> {};

TEST_P(CopyFailureTest, KeepsTheSourceAndClosesBothFiles) {
  const CopyFailureCase& c = GetParam();
  if (c.source_size >= 0) MakeSource(c.source_size);
  c.arm(dos(), heap());
  if (HasFatalFailure()) return;
  const uint32_t free_before = heap().TotalFree();

  Copy(c.dest, c.delete_source);
  EXPECT_ISAM_ERROR(c.code);
  EXPECT_EQ(testing::HostFileSize(c.dest), c.dest_size);
  // Compared even when delete_source is set: a move that fails at any step must leave the source
  // whole.
  if (c.source_size >= 0) {
    EXPECT_TRUE(testing::ReadHostFile(kSource) == Pattern(static_cast<size_t>(c.source_size)));
  }
  dos().DisarmAll();
  // Holds for SourceCloseFails too: a close that reports an error must not leave a handle counted
  // as open.
  EXPECT_EQ(dos().open_handles(), 0);
  EXPECT_EQ(heap().TotalFree(), free_before);
}

using Dos = platform::FaultInjectingDos;
using Heap = platform::BoundedHeap;
// The last argument of FailNth is the DOS error to report: 6 has its own engine code,
// kErrInvalidHandle, while 5 has none and ends as kErrDosFailure.
INSTANTIATE_TEST_SUITE_P(
    Faults, CopyFailureTest,
    ::testing::Values(
        CopyFailureCase{"HeapBelowOneBlock", 5000,
                        [](Dos&, Heap& heap) { LeaveLargestFree(heap, 2040); }, kDest, true,
                        kErrNoMemoryForCopy, 0},
        CopyFailureCase{"DiskFull", 10000, [](Dos& dos, Heap&) { dos.LimitWrites(3000); }, kDest,
                        true, kErrShortWrite, 3000},
        CopyFailureCase{"ReadFails", 10000,
                        [](Dos& dos, Heap&) { dos.FailNth(DosService::kRead, 1, 6); }, kDest, true,
                        kErrInvalidHandle, 0},
        CopyFailureCase{"SourceMissing", -1, [](Dos&, Heap&) {}, kDest, false, kErrFileNotFound,
                        -1},
        CopyFailureCase{"DestDirectoryMissing", 10000, [](Dos&, Heap&) {}, "NODIR/DST.DAT", false,
                        kErrPathNotFound, -1},
        CopyFailureCase{"SourceCloseFails", 10000,
                        [](Dos& dos, Heap&) { dos.FailNth(DosService::kClose, 1, 6); }, kDest, true,
                        kErrInvalidHandle, 10000},
        CopyFailureCase{"SourceDeleteFails", 10000,
                        [](Dos& dos, Heap&) { dos.FailNth(DosService::kDelete, 1, 5); }, kDest,
                        true, kErrDosFailure, 10000}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace tsfx::engine
