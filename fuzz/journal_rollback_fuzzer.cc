// Rolls an arbitrary journal back over a sound database.
//
// Input: the bytes of NAME.DIA. The data and index files are those of a
// small sample database (made once, rewritten for every input). The
// database is first opened read-only (which must refuse an unfinished
// journal with an engine code, never roll it back), then with journaling,
// which rolls an unfinished journal back. After every engine call the
// status must be a success or an engine code. Once open, every tree is
// checked, a record and a key are inserted and removed again, and the
// database is closed; no handle or heap block may be left.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/isam/isam.h"
#include "fuzz/engine_fuzz_support.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/sample_database.h"

namespace tsfx::fuzz {
namespace {

constexpr int32_t kSampleRecords = 150;

struct SampleFiles {
  std::string data_file;
  std::string index_file;
};

const SampleFiles& Sample() {
  static const SampleFiles* files = [] {
    FuzzEngine& fe = FuzzEngine::Get();
    TSFX_FUZZ_CHECK(MakeSampleDatabase(fe.database_name(), kSampleRecords),
                    "the sample database: " + std::to_string(engine::IsamError));
    auto* made = new SampleFiles{ReadHostFile(fe.FileName("DAT")), ReadHostFile(fe.FileName("IX"))};
    return made;
  }();
  return *files;
}

std::span<const uint8_t> BytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

void WorkOnDatabase(engine::IsamDatabase* db) {
  CheckAllKeySections(*db);
  std::vector<uint8_t> record(static_cast<size_t>(db->Section(0).SlotSize), 0);
  int32_t n = 0;
  engine::InsertRecord(db, n, record.data());
  CheckEngineStatus("InsertRecord");
  if (!engine::IsamSuccess) return;
  engine::InsertKey(db, 1, n, "FUZZ");
  CheckEngineStatus("InsertKey");
  if (engine::IsamSuccess) {
    engine::RemoveKey(db, 1, n, "FUZZ");
    CheckEngineStatus("RemoveKey");
  }
  engine::RemoveRecord(db, n);
  CheckEngineStatus("RemoveRecord");
  CheckAllKeySections(*db);
}

}  // namespace
}  // namespace tsfx::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)tsfx::fuzz::Sample();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tsfx;  // NOLINT(build/namespaces)
  fuzz::FuzzEngine& fe = fuzz::FuzzEngine::Get();
  const fuzz::SampleFiles& sample = fuzz::Sample();
  fuzz::WriteHostFile(fe.FileName("DAT"), fuzz::BytesOf(sample.data_file));
  fuzz::WriteHostFile(fe.FileName("IX"), fuzz::BytesOf(sample.index_file));
  fuzz::WriteHostFile(fe.FileName("DIA"), std::span<const uint8_t>(data, size));

  engine::IsamDatabase* db = nullptr;
  engine::OpenDatabase(db, fe.database_name(), true, true, false, false);
  fuzz::CheckEngineStatus("OpenDatabase read-only");
  fe.EndInput(db);

  engine::OpenDatabase(db, fe.database_name(), false, false, true, false);
  fuzz::CheckEngineStatus("OpenDatabase");
  if (engine::IsamSuccess) {
    TSFX_FUZZ_CHECK(db != nullptr, "an open that succeeded gave no handle");
    fuzz::WorkOnDatabase(db);
  }
  fe.EndInput(db);
  return 0;
}
