// The power-loss model itself: what a cut keeps of writes, creates, renames
// and deletes, by what was committed after them.
#include "testing/power_loss_dos.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "platform/dos/host_dos.h"
#include "testing/dos_support.h"
#include "testing/host_files.h"

namespace tsfx::testing {
namespace {

using platform::DosServices;
using Listing = std::map<std::string, std::string>;

// A successful open leaves the handle in ax, which is what the cases pass on to Put, Commit and
// Close.
uint16_t OpenRw(DosServices& dos, const std::string& name) {
  return dos.Open(name, platform::open_mode::kReadWrite).ax;
}
void Put(DosServices& dos, uint16_t handle, const std::string& text) {
  (void)dos.Write(handle, platform::testing::Bytes(text));
}

// The work runs in full before the cut, so each case decides by its own commits what is still
// pending at that moment.
struct CutCase {
  const char* name;
  std::function<void(DosServices&)> work;
  Listing survives;  // the scene is A.DAT "old" and B.DAT "bee", both on disk
};

const CutCase kCutCases[] = {
    {"UncommittedWriteIsLost",
     [](DosServices& dos) {
       const uint16_t h = OpenRw(dos, "A.DAT");
       // The plain close that follows is no commit, so these bytes go with the cut and "old" comes
       // back.
       Put(dos, h, "new");
       (void)dos.Close(h);
     },
     {{"A.DAT", "old"}, {"B.DAT", "bee"}}},
    {"CommittedWriteSurvivesLaterOneIsLost",
     [](DosServices& dos) {
       const uint16_t h = OpenRw(dos, "A.DAT");
       Put(dos, h, "NEW");
       (void)dos.Commit(h);
       // This write continues at offset 3, where the first one ended, so the file reads "NEWer"
       // until the cut takes it back to the committed "NEW".
       Put(dos, h, "er");
       (void)dos.Close(h);
     },
     {{"A.DAT", "NEW"}, {"B.DAT", "bee"}}},
    {"ClosingADuplicateCommits",
     [](DosServices& dos) {
       const uint16_t h = OpenRw(dos, "A.DAT");
       // Closing the duplicate is what commits these bytes; closing h alone would lose them, as in
       // the first case.
       Put(dos, h, "dup");
       (void)dos.Close(dos.Duplicate(h).ax);
       (void)dos.Close(h);
     },
     {{"A.DAT", "dup"}, {"B.DAT", "bee"}}},
    {"UncommittedCreateVanishes",
     [](DosServices& dos) {
       const uint16_t h = dos.Create("C.DAT", 0).ax;
       Put(dos, h, "sea");
       (void)dos.Close(h);
     },
     {{"A.DAT", "old"}, {"B.DAT", "bee"}}},
    {"CommitOfAnotherFileKeepsTheEntryNotTheData",
     [](DosServices& dos) {
       const uint16_t c = dos.Create("C.DAT", 0).ax;
       Put(dos, c, "sea");
       // Committing B.DAT also makes the pending directory changes last, so C.DAT stays as a name,
       // but its own three bytes were never committed and it comes back empty.
       const uint16_t b = OpenRw(dos, "B.DAT");
       (void)dos.Commit(b);
       (void)dos.Close(b);
       (void)dos.Close(c);
     },
     {{"A.DAT", "old"}, {"B.DAT", "bee"}, {"C.DAT", ""}}},
    {"UncommittedRenameReverts",
     [](DosServices& dos) { (void)dos.Rename("A.DAT", "A.SAV"); },
     {{"A.DAT", "old"}, {"B.DAT", "bee"}}},
    {"CommittedRenameSurvives",
     [](DosServices& dos) {
       (void)dos.Rename("A.DAT", "A.SAV");
       // A rename leaves no handle to commit, so another file's commit has to carry it to disk.
       const uint16_t b = OpenRw(dos, "B.DAT");
       (void)dos.Commit(b);
       (void)dos.Close(b);
     },
     {{"A.SAV", "old"}, {"B.DAT", "bee"}}},
    {"UncommittedDeleteIsUndone",
     [](DosServices& dos) { (void)dos.Delete("A.DAT"); },
     {{"A.DAT", "old"}, {"B.DAT", "bee"}}},
    {"CommittedDeleteSurvives",
     [](DosServices& dos) {
       (void)dos.Delete("A.DAT");
       const uint16_t b = OpenRw(dos, "B.DAT");
       (void)dos.Commit(b);
       (void)dos.Close(b);
     },
     {{"B.DAT", "bee"}}},
    {"UncommittedTruncationIsUndone",
     [](DosServices& dos) {
       // Creating over an existing file empties it, and the lower-case name reaches the same
       // A.DAT. Neither the truncation nor the "x" is committed, so the full "old" returns.
       const uint16_t h = dos.Create("a.dat", 0).ax;
       Put(dos, h, "x");
       (void)dos.Close(h);
     },
     {{"A.DAT", "old"}, {"B.DAT", "bee"}}},
    {"DataCommittedUnderTheNewNameAfterARename",
     [](DosServices& dos) {
       (void)dos.Rename("A.DAT", "Z.DAT");
       const uint16_t h = OpenRw(dos, "Z.DAT");
       // Three bytes written from offset 0 replace all of "old"; the one commit keeps both them
       // and the new name.
       Put(dos, h, "zed");
       (void)dos.Commit(h);
       (void)dos.Close(h);
     },
     {{"B.DAT", "bee"}, {"Z.DAT", "zed"}}},
};

class PowerLossDosTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(PowerLossDosTest, CutKeepsWhatWasCommitted) {
  ScratchDirectory scratch;
  platform::testing::WriteHostFile("A.DAT", "old");
  platform::testing::WriteHostFile("B.DAT", "bee");
  platform::HostDos host;
  // The scene is written before the model exists, so it counts as already on disk and no cut can
  // undo it.
  PowerLossDos power(&host, scratch.path());
  GetParam().work(power);
  power.CutPowerNow();
  Listing now;
  for (const std::string& name : platform::testing::HostNames()) {
    now[name] = platform::testing::ReadHostFile(name);
  }
  // Comparing whole maps also catches a file that should have vanished, not just wrong contents.
  EXPECT_EQ(now, GetParam().survives);
}

INSTANTIATE_TEST_SUITE_P(Cases, PowerLossDosTest, ::testing::ValuesIn(kCutCases),
                         [](const ::testing::TestParamInfo<CutCase>& param_info) {
                           // GoogleTest builds the test's name from this, so case names must be
                           // unique and hold only letters, digits or underscores.
                           return std::string(param_info.param.name);
                         });

}  // namespace
}  // namespace tsfx::testing
