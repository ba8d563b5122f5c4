// The records the copy pass drops that may be data, kept in NAME.DRP.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/core/status.h"
#include "engine/data/slot_class.h"
#include "engine/isam/isam.h"
#include "platform/dos/dos_services.h"
#include "platform/dos/fault_injecting_dos.h"
#include "rebuild/kept_records.h"
#include "rebuild/rebuild.h"
#include "testing/kept_records_support.h"
#include "testing/rebuild_fixture.h"

namespace tsfx::rebuild::testing {
namespace {

using engine::SlotClass;
using engine::testing::HostFileExists;
using engine::testing::ReadHostFile;
using engine::testing::WriteHostFile;

// The name follows from the data name BASE that RebuildKeeping passes. It is relative, so the
// tests and the rebuild have to work in the same current directory.
constexpr char kKept[] = "BASE.DRP";

// Fixture for rebuilds of one damaged data file. original_ serves twice: its image is written as
// BASE.DAT for the rebuild to read, and its slots tell what the rebuilt file and the kept file
// must then contain. Both views come from one object, so they cannot drift apart.
class KeptRecordsTest : public RebuildTest {
 protected:
  // Old and new record lengths are equal here. The returned result does not tell success from
  // failure: the outcome is in the engine status, so each caller checks that right after the call.
  RebuildResult RebuildKeeping(bool keep_deleted, const RecordFilter& filter = KeepLive) {
    RebuildSettings settings;
    settings.keep_deleted = keep_deleted;
    RebuildResult result;
    RebuildDatabase("BASE", kLength, kKeys, HostKeyLayout(), kLength, EmptyKey, filter, settings,
                    &result);
    return result;
  }

  // The entries expected of one rebuild of the damaged original, in slot
  // order.
  std::vector<KeptRecord> Expected(bool keep_deleted, uint16_t run = 1) const {
    // run is the number expected in each entry: 1 for the rebuild that creates the file, 2 for the
    // next one that appends to it. Tests with two rebuilds join two such lists.
    std::vector<KeptRecord> entries;
    for (const OriginalSlot& s : original_.slots) {
      if (DamagedOriginal::Kept(s, keep_deleted)) {
        entries.push_back({s.slot, s.slot_class, run, s.bytes});
      }
    }
    return entries;
  }

  const DamagedOriginal original_;
};

TEST_F(KeptRecordsTest, SuspectAndPartialRecordsAreKeptByteForByte) {
  for (const bool keep_deleted : {false, true}) {
    SCOPED_TRACE(keep_deleted ? "--keep-deleted" : "default");
    // Without this the second pass would append to the first pass's file as run 2, while Expected
    // counts on run 1.
    std::remove(kKept);
    WriteHostFile("BASE.DAT", original_.image);
    const RebuildResult result = RebuildKeeping(keep_deleted);
    ASSERT_ISAM_OK();
    // The new data file is the same for both settings; keep_deleted changes only what goes into
    // the kept file.
    EXPECT_EQ(ReadHostFile("BASE.DAT"), NewFileImage(original_.Live()));
    EXPECT_FALSE(HostFileExists("BASE.SAV"));
    const std::vector<KeptRecord> expected = Expected(keep_deleted);
    EXPECT_EQ(ReadKeptFile(kKept), expected);
    EXPECT_EQ(result.records_kept, static_cast<int64_t>(expected.size()));
    EXPECT_EQ(result.kept_file, "BASE.DRP");
  }
}

TEST_F(KeptRecordsTest, NothingToKeepMakesNoFile) {
  // Live records and a whole chain of deleted ones.
  WriteHostFile("BASE.DAT", OldFileImage({LiveRecord(1), ReleasedRecord(2, -1), LiveRecord(3),
                                          ReleasedRecord(4, 2)}));
  // The released slots form the chain 4 -> 2 -> end. With keep_deleted off, such records are
  // dropped without an entry, so no file may appear, not even one with a header alone.
  const RebuildResult result = RebuildKeeping(false);
  ASSERT_ISAM_OK();
  EXPECT_FALSE(HostFileExists(kKept));
  EXPECT_EQ(result.records_kept, 0);
}

TEST_F(KeptRecordsTest, ARecordTheFilterRefusesThatLooksLiveIsKept) {
  WriteHostFile("BASE.DAT", OldFileImage({LiveRecord(1), LiveRecord(2)}));
  RebuildKeeping(false, [](uint8_t* old_record, uint8_t* new_record, uint16_t length) {
    std::memcpy(new_record, old_record, length);
    return old_record[5] != static_cast<uint8_t>(2 * 7 + 5);  // refuses record 2
  });
  ASSERT_ISAM_OK();
  // The entry carries the class read from the record itself: a refusal by the filter does not turn
  // a live record into a suspect or deleted one.
  EXPECT_EQ(ReadKeptFile(kKept),
            (std::vector<KeptRecord>{{2, SlotClass::kLive, 1, LiveRecord(2)}}));
}

TEST_F(KeptRecordsTest, AnEarlierRunsRecordsAreNeverOverwritten) {
  WriteHostFile("BASE.DAT", original_.image);
  RebuildKeeping(false);
  ASSERT_ISAM_OK();
  const Bytes first = ReadHostFile(kKept);
  // A second damaged data file rebuilt: its records go behind the first
  // run's, which stay as they were.
  WriteHostFile("BASE.DAT", original_.image);
  // Deleted records are kept this time, so the second run's entries differ from the first's and a
  // mix-up of the two would show.
  RebuildKeeping(true);
  ASSERT_ISAM_OK();
  const Bytes both = ReadHostFile(kKept);
  // Has to stop the test on failure: std::equal below reads first.size() bytes from both.
  ASSERT_GT(both.size(), first.size());
  // The whole first file is compared, header included, so an append may not change even a header
  // field.
  EXPECT_TRUE(std::equal(first.begin(), first.end(), both.begin()));
  std::vector<KeptRecord> expected = Expected(false, 1);
  for (const KeptRecord& e : Expected(true, 2)) expected.push_back(e);
  EXPECT_EQ(ReadKeptFile(kKept), expected);
}

TEST_F(KeptRecordsTest, AnEntryCutShortByAnEarlierRunIsNoEntry) {
  WriteHostFile("BASE.DAT", original_.image);
  RebuildKeeping(false);
  ASSERT_ISAM_OK();
  Bytes cut = ReadHostFile(kKept);
  const size_t whole = cut.size();
  // The 50 filler bytes follow the last whole entry. The next rebuild must still number itself run
  // 2, as the fragment does not count as a run.
  cut.resize(whole + 50, 0x77);  // half an entry of a run cut off
  WriteHostFile(kKept, cut);
  WriteHostFile("BASE.DAT", original_.image);
  RebuildKeeping(false);
  ASSERT_ISAM_OK();
  std::vector<KeptRecord> expected = Expected(false, 1);
  for (const KeptRecord& e : Expected(false, 2)) expected.push_back(e);
  int bad = 0;
  EXPECT_EQ(ReadKeptFile(kKept, &bad), expected);
  EXPECT_EQ(bad, 0);
}

struct ForeignCase {
  const char* name;
  Bytes contents;
};

TEST_F(KeptRecordsTest, AFileOfAnotherKindIsRefusedBeforeAnythingMoves) {
  Bytes other_length(kept_format::kHeaderSize);
  // A header that is well formed but made for records of 128 bytes, not kLength: a matching file
  // kind alone is not enough to append.
  EncodeKeptHeader(other_length.data(), 128);
  // The contents run from 6 to 300 bytes, so the refusal is tried on files too short to hold a
  // header as well as on longer ones.
  const ForeignCase cases[] = {
      {"text", Bytes{'n', 'o', 't', 'e', 's', '\n'}},
      {"another record length", other_length},
      {"a longer text", Bytes(300, 'x')},
      {"a header cut short", Bytes{'T', 'S', 'F', 'X', 'D', 'R', 'Q'}},
  };
  for (const ForeignCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A saved copy left over would make the rebuild fail for a different reason, and either
    // leftover would spoil the checks below that nothing was created.
    std::remove("BASE.SAV");
    std::remove("BASE.IX");
    WriteHostFile("BASE.DAT", original_.image);
    WriteHostFile(kKept, c.contents);
    const RebuildResult result = RebuildKeeping(false);
    EXPECT_ISAM_ERROR(engine::kErrKeptFileForeign);
    EXPECT_EQ(ReadHostFile(kKept), c.contents);
    // Refused before anything was moved.
    EXPECT_EQ(ReadHostFile("BASE.DAT"), original_.image);
    EXPECT_FALSE(HostFileExists("BASE.SAV"));
    EXPECT_FALSE(HostFileExists("BASE.IX"));
    EXPECT_EQ(result.records_kept, 0);
    std::remove("BASE.DAT");
  }
}

// Where the file of kept records is first touched by each service in a clean
// rebuild of the damaged original: the ordinal of that call among the
// service's calls, and the bytes written before it.
struct FirstTouch {
  // Counted from 1, as FailNth expects it.
  int nth = 0;
  // The sum over the earlier writes to all files, not only to the kept file.
  uint64_t written_before = 0;
};

// Works in two phases: a clean rebuild is logged to find where each service first reaches the kept
// file, then the same input is rebuilt once per case with a fault at that point. This relies on
// the rebuild making the same calls for the same input.
TEST_F(KeptRecordsTest, AFileThatCannotBeWrittenKeepsTheSavedCopy) {
  WriteHostFile("BASE.DAT", original_.image);
  dos().ClearLog();
  RebuildKeeping(false);
  ASSERT_ISAM_OK();
  std::map<platform::DosService, FirstTouch> first;
  std::map<platform::DosService, int> seen;
  uint64_t written = 0;
  for (const platform::DosCall& call : dos().log()) {
    ++seen[call.service];
    // seen is raised before this test, so if the kept file gets the fourth write of the rebuild,
    // nth is 4. Later calls on the file leave the first entry alone.
    if (call.path.find("DRP") != std::string::npos && first.count(call.service) == 0) {
      first[call.service] = {seen[call.service], written};
    }
    // Added after the test above, so the first write to the kept file does not count its own
    // bytes.
    if (call.service == platform::DosService::kWrite) written += call.count;
  }
  struct Case {
    const char* name;
    platform::DosService service;
  };
  const Case cases[] = {{"create", platform::DosService::kCreate},
                        {"write", platform::DosService::kWrite},
                        {"commit", platform::DosService::kCommit},
                        {"full disk", platform::DosService::kWrite}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Guards the lookups below: operator[] would quietly insert an entry with nth 0 for a service
    // that never touched the file.
    ASSERT_EQ(first.count(c.service), 1u);
    // Each case must start as the clean run did, without a kept file, or the recorded ordinals
    // would no longer point at the same calls.
    for (const char* name : {"BASE.SAV", "BASE.IX", "BASE.DRP"}) std::remove(name);
    WriteHostFile("BASE.DAT", original_.image);
    if (std::string(c.name) == "full disk") {
      // The allowance covers all writes before the kept file's first one plus 10 bytes, so the
      // space runs out at the kept file and not earlier.
      dos().LimitWrites(first[c.service].written_before + 10);
    } else {
      dos().FailNth(c.service, first[c.service].nth, platform::dos_error::kAccessDenied);
      // Without a commit service the handle is duplicated and closed instead.
      dos().RefuseDuplicate(true);
    }
    RebuildKeeping(false);
    // Disarmed before the checks so that a fault that did not fire cannot hit the next case.
    dos().DisarmAll();
    dos().RefuseDuplicate(false);
    EXPECT_ISAM_ERROR(engine::kErrKeptRecordsNotWritten);
    EXPECT_EQ(ReadHostFile("BASE.SAV"), original_.image);
    EXPECT_FALSE(HostFileExists(kKept)) << "this run's entries were not taken out";
    EXPECT_EQ(dos().open_handles(), 0);
    std::remove("BASE.DAT");
  }
}

TEST_F(KeptRecordsTest, ARebuildThatFailsLaterTakesItsEntriesOutOfAnEarlierFile) {
  WriteHostFile("BASE.DAT", original_.image);
  RebuildKeeping(false);
  ASSERT_ISAM_OK();
  const Bytes first = ReadHostFile(kKept);
  WriteHostFile("BASE.DAT", original_.image);
  // Stopped by the hook at the last record, after every keep of this run.
  StopHookAt({0, 30, 20});
  RebuildKeeping(false);
  EXPECT_ISAM_ERROR(engine::kErrStoppedByHook);
  EXPECT_EQ(ReadHostFile("BASE.SAV"), original_.image);
  // An earlier file is cut back to its old contents, whereas a file the failed run created itself
  // is removed, as the test above expects.
  EXPECT_EQ(ReadHostFile(kKept), first);
}

}  // namespace
}  // namespace tsfx::rebuild::testing

namespace tsfx::rebuild {
namespace {

// The two constants are the published check values of CRC-32 and CRC-32C for the digits 1 to 9.
TEST(ChecksumTest, KnownValuesInEveryPieceOfTheTables) {
  const std::string text = "123456789";
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  EXPECT_EQ(Crc32(bytes), 0xCBF43926u);
  EXPECT_EQ(Crc32c(bytes), 0xE3069283u);
  // Continued in pieces of every length, the same as in one.
  std::vector<uint8_t> long_input(1000);
  // Gives 7, 138, 13 and so on, modulo 256. The factor is odd, so the pattern repeats only after
  // 256 bytes.
  for (size_t i = 0; i < long_input.size(); ++i) long_input[i] = static_cast<uint8_t>(i * 131 + 7);
  const std::span<const uint8_t> all(long_input);
  // The checksum of the first piece is passed as the start value for the rest. Cut 0 makes the
  // first piece empty, so the checksum of no bytes must act as the default start; the other cuts
  // leave rests of 999 down to 983 bytes.
  for (size_t cut = 0; cut <= 17; ++cut) {
    EXPECT_EQ(Crc32(all.subspan(cut), Crc32(all.first(cut))), Crc32(all));
    EXPECT_EQ(Crc32c(all.subspan(cut), Crc32c(all.first(cut))), Crc32c(all));
  }
}

}  // namespace
}  // namespace tsfx::rebuild
