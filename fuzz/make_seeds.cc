// Writes the harnesses' seed inputs:
//
//   make_fuzz_seeds DIRECTORY
//
// makes DIRECTORY/open_database, journal_rollback, names and key_decoder
// (existing directories are added to). The database seeds are made by the
// engine itself: an empty database of the host's layout, the sample
// database, a small one-key database, and journals caught as they were
// committed in the middle of journaled operations (what a crash right then
// would leave). Exit code 0 on success, 1 on failure.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/isam/isam.h"
#include "frontend/host_layout.h"
#include "fuzz/engine_fuzz_support.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/sample_database.h"
#include "platform/dos/host_dos.h"

namespace tsfx::fuzz {
namespace {

// Keeps a copy of the journal every time it is committed with more than its
// first byte.
class JournalCatcher : public platform::DosServicesWrapper {
 public:
  explicit JournalCatcher(platform::DosServices* target) : DosServicesWrapper(target) {}

  platform::DosResult Create(const std::string& path, uint16_t attributes) override {
    return Remember(path, target()->Create(path, attributes));
  }
  platform::DosResult Open(const std::string& path, uint8_t mode) override {
    return Remember(path, target()->Open(path, mode));
  }
  platform::DosResult Commit(uint16_t handle) override {
    const platform::DosResult r = target()->Commit(handle);
    if (handle < paths_.size() && paths_[handle].ends_with(".DIA")) {
      std::string bytes = ReadHostFile(paths_[handle]);
      if (bytes.size() > 1) journals.push_back(bytes);
    }
    return r;
  }

  std::vector<std::string> journals;

 private:
  platform::DosResult Remember(const std::string& path, platform::DosResult r) {
    if (!r.carry) {
      if (paths_.size() <= r.ax) paths_.resize(r.ax + 1u);
      paths_[r.ax] = path;
    }
    return r;
  }
  std::vector<std::string> paths_;
};

// A string literal's bytes, NULs included.
template <size_t N>
std::string Bytes(const char (&literal)[N]) {
  return std::string(literal, N - 1);
}

std::string Le32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

void Write(const std::string& path, const std::string& bytes) {
  WriteHostFile(path, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

// An input of the open_database harness.
std::string OpenInput(uint8_t options, const std::string& data, const std::string& index,
                      const std::string& journal, const std::string& operations) {
  return std::string(1, static_cast<char>(options)) + Le32(static_cast<uint32_t>(data.size())) +
         data + Le32(static_cast<uint32_t>(index.size())) + index +
         Le32(static_cast<uint32_t>(journal.size())) + journal + operations;
}

// Operations: insert a key on section 1, read record 1, insert a record,
// remove the key again, check section 1, flush, remove record 3.
const std::string kOperations = Bytes(
                                    "\x03\x01\x05\x04"
                                    "ABCD") +
                                Bytes("\x00\x01\x00") + Bytes("\x01\x41") + Bytes("\x06\x00") +
                                "\x09\x01" + "\x07" + "\x02\x03";

bool Check(const char* what) {
  if (engine::IsamSuccess) return true;
  std::fprintf(stderr, "make_fuzz_seeds: %s failed: %d\n", what, engine::IsamError);
  return false;
}

// A database of 21-byte records and one key of 4 bytes without duplicates:
// small pages, so small inputs.
bool MakeSmallDatabase(const std::string& name) {
  engine::KeyLayoutTable layout{};
  layout[0] = {4, false};
  engine::CreateDatabase(name, engine::kMinRecordLength, 1, layout);
  if (!Check("CreateDatabase")) return false;
  engine::IsamDatabase* db = nullptr;
  engine::OpenDatabase(db, name, false, false, false, false);
  if (!Check("OpenDatabase")) return false;
  std::vector<uint8_t> record(engine::kMinRecordLength, 0);
  for (int i = 0; i < 70 && engine::IsamSuccess; ++i) {
    int32_t n = 0;
    record[4] = static_cast<uint8_t>(i);
    engine::InsertRecord(db, n, record.data());
    char key[8];
    std::snprintf(key, sizeof key, "%04d", i * 37 % 101);
    if (engine::IsamSuccess) engine::InsertKey(db, 1, n, key);
  }
  if (engine::IsamSuccess) engine::RemoveRecord(db, 9);
  if (!Check("filling the small database")) return false;
  engine::CloseDatabase(db);
  return Check("CloseDatabase");
}

// Journaled operations on the database under name; the catcher keeps the
// journals committed on the way.
bool RunJournaled(const std::string& name, int16_t key, const std::string& key_text,
                  size_t record_length) {
  engine::IsamDatabase* db = nullptr;
  engine::OpenDatabase(db, name, false, false, true, false);
  if (!Check("OpenDatabase with journal")) return false;
  std::vector<uint8_t> record(record_length, 0);
  int32_t n = 0;
  engine::InsertRecord(db, n, record.data());
  for (int i = 0; i < 40 && engine::IsamSuccess; ++i) {
    engine::InsertKey(db, key, n + i, key_text + std::to_string(i));
  }
  if (engine::IsamSuccess) engine::RemoveKey(db, key, n, key_text + "0");
  if (engine::IsamSuccess) engine::RemoveRecord(db, n);
  if (!Check("journaled operations")) return false;
  engine::CloseDatabase(db);
  return Check("CloseDatabase");
}

int Main(const std::string& out) {
  for (const char* sub : {"", "/open_database", "/journal_rollback", "/names", "/key_decoder"}) {
    mkdir((out + sub).c_str(), 0755);
  }
  platform::HostDos host;
  JournalCatcher dos(&host);
  platform::BoundedHeap heap(kEngineHeapSize);
  engine::InitializeEngineUnit(&dos, &heap);
  engine::StartEngine(false, kEngineMemoryReserve, 0);
  if (!Check("StartEngine")) return 1;
  const std::string name = ScratchDirectory() + "/FZ";
  auto file = [&](const char* ext) { return ReadHostFile(name + "." + ext); };
  const std::string od = out + "/open_database/";

  // The empty database of the host's layout, without and with a journal.
  engine::CreateDatabase(name, frontend::kRecordLength, frontend::kKeyCount,
                         frontend::HostKeyLayoutTable());
  if (!Check("CreateDatabase")) return 1;
  Write(od + "empty_host", OpenInput(8, file("DAT"), file("IX"), "", kOperations));
  Write(od + "empty_host_journal",
        OpenInput(1, file("DAT"), file("IX"), std::string(1, '\0'), kOperations));

  // The small database, and journals of operations on it.
  if (!MakeSmallDatabase(name)) return 1;
  const std::string small_data = file("DAT");
  const std::string small_index = file("IX");
  Write(od + "small", OpenInput(8, small_data, small_index, "", kOperations));
  Write(od + "small_read_only", OpenInput(10, small_data, small_index, "", kOperations));
  dos.journals.clear();
  if (!RunJournaled(name, 1, "K", engine::kMinRecordLength)) return 1;
  for (size_t i : {size_t{0}, dos.journals.size() / 2, dos.journals.size() - 1}) {
    if (i >= dos.journals.size()) continue;
    Write(od + "small_unfinished_journal_" + std::to_string(i),
          OpenInput(1, small_data, small_index, dos.journals[i], kOperations));
  }

  // The sample database the rollback harness uses, and journals over it.
  if (!MakeSampleDatabase(name, 150)) return 1;
  const std::string sample_data = file("DAT");
  const std::string sample_index = file("IX");
  Write(od + "sample", OpenInput(8, sample_data, sample_index, "", kOperations));
  dos.journals.clear();
  if (!RunJournaled(name, 1, "NAME5", frontend::kRecordLength)) return 1;
  const std::string jr = out + "/journal_rollback/";
  Write(jr + "clean", std::string(1, '\0'));
  Write(jr + "nothing_to_undo", std::string(1, '\0') + Bytes("\xd0\x07") + '\0');
  size_t kept = 0;
  for (size_t i = 0; i < dos.journals.size(); i += 1 + dos.journals.size() / 6) {
    Write(jr + "unfinished_" + std::to_string(kept++), dos.journals[i]);
  }
  if (!dos.journals.empty()) {
    Write(jr + "unfinished_last", dos.journals.back());
  }

  const std::string nm = out + "/names/";
  Write(nm + "plain", "DB");
  Write(nm + "dat_path", "C:\\DB\\Sales.dat");
  Write(nm + "two_names", Bytes("db one;IDX\0IX"));
  Write(nm + "dot_in_directory", Bytes("dir.x/base\0DIA"));
  Write(nm + "long", std::string(70, 'N') + ".DAT");

  const std::string kd = out + "/key_decoder/";
  Write(kd + "terminal", Bytes("\0y\rdb\x7f\x7f"
                               "DB\r"));
  Write(kd + "terminal_keys", Bytes("\0\x1b[A\x1b[3~\x1bOPab\x04\x06\x01\x1b[15;5~\x1b\r"));
  Write(kd + "terminal_utf8", Bytes("\x01\xc3\xa9\xe2\x94\x80\xf0\x9f\x98\x80?\r"));
  Write(kd + "terminal_pause", Bytes("\x05\x1b\xfe[A\xfe\xfe\r"));
  Write(kd + "script", Bytes("\x02y\nDB\r\n"));
  Write(kd + "script_utf8", Bytes("\x03\xc3\xa9\r\nDB.DAT\n"));

  engine::ShutdownEngineUnit();
  return 0;
}

}  // namespace
}  // namespace tsfx::fuzz

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_fuzz_seeds DIRECTORY\n");
    return 1;
  }
  return tsfx::fuzz::Main(argv[1]);
}
