// A program of its own that uses the TSFX engine as a library.
//
// It makes a database EXAMPLE (EXAMPLE.DAT and EXAMPLE.IX, in the directory
// given as its argument, or the current one) of 64-byte records with two
// keys: a person's number, unique, and a city, which many people share. It
// stores the records and their keys with the journal on, closes the database,
// opens it again read-only and checks what it finds: every number through a
// cursor in key order, each record read back whole, the people of one city
// through a cursor positioned at that city, and one number looked up
// directly. It prints what it found and ends with 0, or says what failed and
// ends with 1.
//
// The engine reports through its status: every call starts from a reset
// status and, on failure, leaves IsamSuccess false and IsamError a code of
// engine/core/status.h.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/isam/isam.h"
#include "platform/dos/host_dos.h"
#include "platform/heap/bounded_heap.h"

namespace {

namespace isam = tsfx::engine;

constexpr char kDatabase[] = "EXAMPLE";
constexpr int32_t kRecordLength = 64;
constexpr int16_t kNumberKey = 1;
constexpr int16_t kCityKey = 2;
constexpr uint8_t kNumberLength = 6;
constexpr uint8_t kCityLength = 20;

// Where the fields lie in a record. The engine never looks into a record;
// the first four bytes are left zero, as the host application marks a live
// record.
constexpr size_t kNumberAt = 4;
constexpr size_t kNameAt = kNumberAt + kNumberLength;
constexpr size_t kCityAt = 40;

struct Person {
  const char* number;
  const char* name;
  const char* city;
};

constexpr Person kPeople[] = {
    {"P00004", "Ann Archer", "London"},  {"P00001", "Ben Baker", "Leeds"},
    {"P00006", "Cleo Carter", "London"}, {"P00003", "Dan Dyer", "Brno"},
    {"P00005", "Eva Evans", "Oslo"},     {"P00002", "Finn Fowler", "London"},
};
constexpr size_t kPeopleCount = sizeof kPeople / sizeof kPeople[0];

using Record = std::vector<uint8_t>;

Record MakeRecord(const Person& person) {
  Record record(kRecordLength, 0);
  std::memcpy(record.data() + kNumberAt, person.number, std::strlen(person.number));
  std::memcpy(record.data() + kNameAt, person.name, std::strlen(person.name));
  std::memcpy(record.data() + kCityAt, person.city, std::strlen(person.city));
  return record;
}

std::string Field(const Record& record, size_t at, size_t end) {
  std::string text(reinterpret_cast<const char*>(record.data() + at), end - at);
  return text.substr(0, text.find('\0'));
}

// Prints what failed and the engine's codes; false when the last call failed.
[[nodiscard]] bool Ok(const char* what) {
  if (isam::IsamSuccess) return true;
  std::fprintf(stderr, "embed: %s failed: IsamError %d (DOS error %d)\n", what,
               static_cast<int>(isam::IsamError), static_cast<int>(isam::LastDosError));
  return false;
}

[[nodiscard]] bool Fail(const std::string& what) {
  std::fprintf(stderr, "embed: %s\n", what.c_str());
  return false;
}

[[nodiscard]] bool Store(isam::IsamDatabase* db) {
  for (const Person& person : kPeople) {
    const Record record = MakeRecord(person);
    int32_t record_number = 0;
    isam::InsertRecord(db, record_number, record.data());
    if (!Ok("InsertRecord")) return false;
    isam::InsertKey(db, kNumberKey, record_number, person.number);
    if (!Ok("InsertKey (number)")) return false;
    isam::InsertKey(db, kCityKey, record_number, person.city);
    if (!Ok("InsertKey (city)")) return false;
  }
  return true;
}

// Every number in key order, each with its record read back.
[[nodiscard]] bool CheckNumbers(isam::IsamDatabase* db) {
  isam::KeyCursor cursor(kNumberKey);
  std::string previous;
  size_t seen = 0;
  for (isam::FirstKey(db, cursor); isam::IsamSuccess; isam::NextKey(db, cursor)) {
    Record record(kRecordLength);
    isam::ReadRecord(db, cursor.RecordNumber, record.data(), false);
    if (!Ok("ReadRecord")) return false;
    const std::string number = Field(record, kNumberAt, kNameAt);
    if (number != cursor.Key || number <= previous) {
      return Fail("key " + cursor.Key + " leads to the record of " + number);
    }
    std::printf("%s  %-16s %s\n", number.c_str(), Field(record, kNameAt, kCityAt).c_str(),
                Field(record, kCityAt, kRecordLength).c_str());
    previous = number;
    ++seen;
  }
  if (isam::IsamError != isam::kErrNoMoreKeys) return Ok("NextKey");
  if (seen != kPeopleCount) return Fail("the number key holds " + std::to_string(seen) + " keys");
  return true;
}

// The people of one city: the cursor stands at the city's first key and
// walks on while the key is the city's.
[[nodiscard]] bool CheckCity(isam::IsamDatabase* db, const std::string& city) {
  size_t expected = 0;
  for (const Person& person : kPeople) {
    if (city == person.city) ++expected;
  }
  isam::KeyCursor cursor(kCityKey);
  size_t found = 0;
  for (isam::FindKeyAtOrAfter(db, cursor, city); isam::IsamSuccess && cursor.Key == city;
       isam::NextKey(db, cursor)) {
    ++found;
  }
  if (!isam::IsamSuccess && isam::IsamError != isam::kErrNoMoreKeys) return Ok("NextKey");
  if (found != expected) {
    return Fail(city + " has " + std::to_string(found) + " people, not " +
                std::to_string(expected));
  }
  std::printf("people in %s: %zu\n", city.c_str(), found);
  return true;
}

[[nodiscard]] bool CheckLookup(isam::IsamDatabase* db, const Person& person) {
  std::vector<int32_t> record_numbers;
  isam::FindKey(db, kNumberKey, person.number, record_numbers);
  if (!Ok("FindKey")) return false;
  if (record_numbers.size() != 1) return Fail(std::string(person.number) + " is not unique");
  Record record(kRecordLength);
  isam::ReadRecord(db, record_numbers[0], record.data(), false);
  if (!Ok("ReadRecord")) return false;
  if (record != MakeRecord(person)) return Fail(std::string(person.number) + " reads back wrong");
  return true;
}

[[nodiscard]] bool Run() {
  isam::KeyLayoutTable layout{};
  layout[kNumberKey - 1] = {kNumberLength, false};
  layout[kCityKey - 1] = {kCityLength, true};
  isam::CreateDatabase(kDatabase, kRecordLength, 2, layout);
  if (!Ok("CreateDatabase")) return false;

  isam::IsamDatabase* db = nullptr;
  isam::OpenDatabase(db, kDatabase, false, false, /*journal=*/true, false);
  if (!Ok("OpenDatabase")) return false;
  const bool stored = Store(db);
  isam::CloseDatabase(db);
  if (!stored || !Ok("CloseDatabase")) return false;

  isam::OpenDatabase(db, kDatabase, true, true, false, false);
  if (!Ok("OpenDatabase (read-only)")) return false;
  const bool checked = isam::UsedRecordCount(db) == static_cast<int32_t>(kPeopleCount) &&
                       CheckNumbers(db) && CheckCity(db, "London") && CheckCity(db, "Brno") &&
                       CheckLookup(db, kPeople[3]);
  isam::CloseDatabase(db);
  return checked && Ok("CloseDatabase");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fprintf(stderr, "usage: embed [DIRECTORY]\n");
    return 64;
  }
  if (argc == 2 && chdir(argv[1]) != 0) {
    std::fprintf(stderr, "embed: %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  // The services and the heap outlive every use of the engine.
  static tsfx::platform::HostDos dos;
  static tsfx::platform::BoundedHeap heap(1u << 20);
  isam::InitializeEngineUnit(&dos, &heap);
  isam::StartEngine(false, 0, 0);
  bool ok = Ok("StartEngine");
  if (ok) {
    ok = Run();
    isam::StopEngine();
    ok = Ok("StopEngine") && ok;
  }
  isam::ShutdownEngineUnit();
  if (!ok) return 1;
  std::printf("embed: %s checks out\n", kDatabase);
  return 0;
}
