// Writes the harnesses' seed inputs:
//
//   make_fuzz_seeds DIRECTORY
//
// makes DIRECTORY/open_database, journal_rollback, names, key_decoder and
// database_check (existing directories are added to). The database seeds
// are made by the engine itself: an empty database of the host's layout,
// the sample database, a small one-key database, journals caught as they
// were committed in the middle of journaled operations (what a crash right
// then would leave), and the small database with one header field at an
// extreme of its range. Each journal comes from one operation on the
// database as it was made, so that opening that database rolls it back;
// a journal the open refuses fails the seed maker. Exit code 0 on success,
// 1 on failure.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/isam/isam.h"
#include "engine/pager/journal.h"
#include "fuzz/engine_fuzz_support.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/sample_database.h"
#include "host/host_layout.h"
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

// The data and index files of a database as the engine made them.
struct DatabaseFiles {
  std::string data;
  std::string index;
};

void PutBack(const std::string& name, const DatabaseFiles& files) {
  Write(name + ".DAT", files.data);
  Write(name + ".IX", files.index);
  std::remove((name + ".DIA").c_str());
}

using JournaledOperation = std::function<void(engine::IsamDatabase*)>;

// Each operation runs alone, with journaling, on the files as they were
// made; the first and the last journal committed in its course are kept.
// Each kept journal is then placed beside the files again, and opening the
// database must roll it back (a journal that only reaches the refusal of a
// replay would test nothing of the replay).
bool JournalsOfSingleOperations(JournalCatcher& dos, const std::string& name,
                                const DatabaseFiles& files,
                                const std::vector<JournaledOperation>& operations,
                                std::vector<std::string>& kept) {
  for (const JournaledOperation& operation : operations) {
    PutBack(name, files);
    dos.journals.clear();
    engine::IsamDatabase* db = nullptr;
    engine::OpenDatabase(db, name, false, false, true, false);
    if (!Check("OpenDatabase with journal")) return false;
    operation(db);
    if (!Check("a journaled operation")) return false;
    engine::CloseDatabase(db);
    if (!Check("CloseDatabase")) return false;
    if (dos.journals.empty()) continue;
    kept.push_back(dos.journals.front());
    if (dos.journals.size() > 1) kept.push_back(dos.journals.back());
  }
  for (const std::string& journal : kept) {
    PutBack(name, files);
    Write(name + ".DIA", journal);
    engine::IsamDatabase* db = nullptr;
    engine::OpenDatabase(db, name, false, false, true, false);
    if (!Check("rolling a seed journal back")) return false;
    engine::CloseDatabase(db);
    if (!Check("CloseDatabase after the rollback")) return false;
  }
  PutBack(name, files);
  return true;
}

// Journaled operations of every kind on key section `key` of a database
// whose records are record_length bytes long: a record appended or taken
// from the free chain, keys inserted (splits and shifts where a page is
// full), a key removed (merges where a page runs low), a record removed.
std::vector<JournaledOperation> OperationsOfEveryKind(int16_t key, const std::string& key_text,
                                                      size_t record_length,
                                                      const std::string& stored_key) {
  auto insert_record = [record_length](engine::IsamDatabase* db) {
    std::vector<uint8_t> record(record_length, 0);
    int32_t n = 0;
    engine::InsertRecord(db, n, record.data());
  };
  std::vector<JournaledOperation> operations = {insert_record};
  for (const char* suffix : {"", "5", "Z"}) {
    const std::string text = key_text + suffix;
    operations.push_back(
        [key, text](engine::IsamDatabase* db) { engine::InsertKey(db, key, 1, text); });
  }
  operations.push_back(
      [key, stored_key](engine::IsamDatabase* db) { engine::RemoveKey(db, key, 1, stored_key); });
  operations.push_back([](engine::IsamDatabase* db) { engine::RemoveRecord(db, 2); });
  return operations;
}

// A copy of bytes with the 32-bit field at offset set to value.
std::string WithField(std::string bytes, size_t offset, uint32_t value) {
  if (offset + 4 <= bytes.size()) bytes.replace(offset, 4, Le32(value));
  return bytes;
}

// The extremes of a 32-bit field read from disk.
constexpr uint32_t kExtremes[] = {0, 0xFFFFFFFFu, 0x7FFFFFFFu, 0x80000000u, 65535};

std::string ExtremeName(uint32_t value) {
  switch (value) {
    case 0:
      return "zero";
    case 0xFFFFFFFFu:
      return "minus_one";
    case 0x7FFFFFFFu:
      return "int32_max";
    case 0x80000000u:
      return "int32_min";
    default:
      return std::to_string(value);
  }
}

struct HeaderField {
  const char* name;
  bool in_index;  // a field of key section 1's header, else of the data header
  size_t offset;
};

constexpr HeaderField kHeaderFields[] = {
    {"free_head", false, engine::data_header::kFirstFree},
    {"free_count", false, engine::data_header::kFreeCount},
    {"record_count", false, engine::data_header::kSlotCount},
    {"record_length", false, engine::data_header::kSlotSize},
    {"key_count", false, engine::data_header::kKeyCount},
    {"key_free_head", true, engine::key_header::kFirstFree},
    {"key_free_count", true, engine::key_header::kFreeCount},
    {"key_page_count", true, engine::key_header::kSlotCount},
    {"key_page_size", true, engine::key_header::kSlotSize},
    {"key_root", true, engine::key_header::kRootPage},
    {"key_stored_keys", true, engine::key_header::kStoredKeyCount},
};

// files with one header field at an extreme, for every field and extreme:
// make(name, data, index) writes one seed.
void WriteExtremes(
    const DatabaseFiles& files,
    const std::function<void(const std::string&, const std::string&, const std::string&)>& make) {
  for (const HeaderField& field : kHeaderFields) {
    for (const uint32_t value : kExtremes) {
      const std::string name = std::string(field.name) + "_" + ExtremeName(value);
      if (field.in_index) {
        make(name, files.data, WithField(files.index, field.offset, value));
      } else {
        make(name, WithField(files.data, field.offset, value), files.index);
      }
    }
  }
}

// Where the header records of a journal of the host's layout lie: the
// offset of each record's 26-byte image, by section (0: the data header).
std::vector<std::pair<int, size_t>> HeaderImagesOf(const std::string& journal) {
  const engine::KeyLayoutTable keys = host::HostKeyLayoutTable();
  std::vector<std::pair<int, size_t>> images;
  auto u16 = [&journal](size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(journal[at]) |
                                 static_cast<uint8_t>(journal[at + 1]) << 8);
  };
  size_t at = 1;  // past the first byte
  while (at + 4 <= journal.size()) {
    const uint16_t tag = u16(at);
    const uint16_t key = u16(at + 2);
    if (tag == engine::kJournalHeaderTag) {
      if (at + engine::kJournalHeaderRecordSize > journal.size()) break;
      images.emplace_back(key, at + 4);
      at += engine::kJournalHeaderRecordSize;
    } else if (tag >= 1 && tag <= engine::kItemsPerPage && key >= 1 && key <= host::kKeyCount) {
      // A page record: tag, key number, the rest of LeftChild, the packed
      // items, the page number and LeftChild.
      at += static_cast<size_t>(engine::kPageHeadSize + 8 +
                                tag * (keys[static_cast<size_t>(key - 1)].KeyLength + 9));
    } else {
      break;
    }
  }
  return images;
}

// An input of the database_check harness: the options byte, then the data,
// index, journal and saved copy files.
std::string CheckInput(uint8_t options, const std::string& data, const std::string& index,
                       const std::string& journal, const std::string& save) {
  std::string input(1, static_cast<char>(options));
  for (const std::string* file : {&data, &index, &journal, &save}) {
    input += Le32(static_cast<uint32_t>(file->size())) + *file;
  }
  return input;
}

// Options of the database_check harness.
constexpr uint8_t kNoData = 1, kNoIndex = 2, kNoJournal = 4, kNoSave = 8, kHostLayout = 16;

int Main(const std::string& out) {
  for (const char* sub :
       {"", "/open_database", "/journal_rollback", "/names", "/key_decoder", "/database_check"}) {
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
  engine::CreateDatabase(name, host::kRecordLength, host::kKeyCount, host::HostKeyLayoutTable());
  if (!Check("CreateDatabase")) return 1;
  Write(od + "empty_host", OpenInput(8, file("DAT"), file("IX"), "", kOperations));
  Write(od + "empty_host_journal",
        OpenInput(1, file("DAT"), file("IX"), std::string(1, '\0'), kOperations));
  const std::string dc = out + "/database_check/";
  Write(dc + "empty_host",
        CheckInput(kNoJournal | kNoSave | kHostLayout, file("DAT"), file("IX"), "", ""));

  // The small database, journals of operations on it, and its headers
  // with a field at an extreme.
  if (!MakeSmallDatabase(name)) return 1;
  const DatabaseFiles small{file("DAT"), file("IX")};
  const std::string& small_data = small.data;
  const std::string& small_index = small.index;
  Write(od + "small", OpenInput(8, small_data, small_index, "", kOperations));
  Write(od + "small_read_only", OpenInput(10, small_data, small_index, "", kOperations));
  std::vector<std::string> small_journals;
  if (!JournalsOfSingleOperations(dos, name, small,
                                  OperationsOfEveryKind(1, "0", engine::kMinRecordLength, "0000"),
                                  small_journals)) {
    return 1;
  }
  for (size_t i = 0; i < small_journals.size(); ++i) {
    Write(od + "small_unfinished_journal_" + std::to_string(i),
          OpenInput(1, small_data, small_index, small_journals[i], kOperations));
  }
  WriteExtremes(
      small, [&](const std::string& field, const std::string& data, const std::string& index) {
        Write(od + "small_" + field, OpenInput(8, data, index, "", kOperations));
        Write(dc + "small_" + field, CheckInput(kNoJournal | kNoSave, data, index, "", ""));
      });
  Write(dc + "small_unfinished_journal",
        CheckInput(kNoSave, small_data, small_index, small_journals.front(), ""));
  Write(dc + "small_saved_copy_beside_a_new_file",
        CheckInput(kNoJournal, small_data.substr(0, engine::kMinRecordLength), "", "", small_data));
  Write(dc + "small_saved_copy_alone",
        CheckInput(kNoData | kNoIndex | kNoJournal, "", "", "", small_data));

  // The sample database the rollback harness uses, and journals over it.
  if (!MakeSampleDatabase(name, 150)) return 1;
  const std::string sample_data = file("DAT");
  const std::string sample_index = file("IX");
  Write(od + "sample", OpenInput(8, sample_data, sample_index, "", kOperations));
  Write(dc + "sample",
        CheckInput(kNoJournal | kNoSave | kHostLayout, sample_data, sample_index, "", ""));
  std::vector<JournaledOperation> sample_operations =
      OperationsOfEveryKind(1, "NAME5", host::kRecordLength, SampleKey(1, 1));
  // At both ends of the other sections' trees, where pages are full or
  // run low.
  for (const std::pair<int16_t, std::string>& insertion :
       std::vector<std::pair<int16_t, std::string>>{
           {2, "C000"}, {2, "C999"}, {3, "00000000"}, {3, "99999999"}}) {
    sample_operations.push_back([insertion](engine::IsamDatabase* db) {
      engine::InsertKey(db, insertion.first, 1, insertion.second);
    });
  }
  for (const int16_t key : {int16_t{2}, int16_t{3}}) {
    sample_operations.push_back(
        [key](engine::IsamDatabase* db) { engine::RemoveKey(db, key, 1, SampleKey(key, 1)); });
  }
  std::vector<std::string> sample_journals;
  if (!JournalsOfSingleOperations(dos, name, {sample_data, sample_index}, sample_operations,
                                  sample_journals)) {
    return 1;
  }
  const std::string jr = out + "/journal_rollback/";
  Write(jr + "clean", std::string(1, '\0'));
  Write(jr + "nothing_to_undo", std::string(1, '\0') + Bytes("\xd0\x07") + '\0');
  for (size_t i = 0; i < sample_journals.size(); ++i) {
    Write(jr + "unfinished_" + std::to_string(i), sample_journals[i]);
  }
  // The before-image of a header with one field at an extreme: the replay
  // puts it back, and the operations after the open meet it.
  for (const int section : {0, 1}) {
    bool written = false;
    for (const std::string& journal : sample_journals) {
      for (const auto& [key, image] : HeaderImagesOf(journal)) {
        if (key != section || written) continue;
        written = true;
        for (const HeaderField& field : kHeaderFields) {
          if (field.in_index != (section != 0)) continue;
          for (const uint32_t value : kExtremes) {
            Write(jr + "header_image_" + field.name + "_" + ExtremeName(value),
                  WithField(journal, image + field.offset, value));
          }
        }
      }
    }
    if (!written) {
      std::fprintf(stderr, "make_fuzz_seeds: no journal holds the header of section %d\n", section);
      return 1;
    }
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
