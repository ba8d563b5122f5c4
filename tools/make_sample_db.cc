// Writes a sample database of the host's layout for trying the utility:
//
//   make_sample_db DIRECTORY COUNT [NAME]
//
// makes NAME.DAT (default SAMPLE) and NAME.IX in DIRECTORY, an existing
// directory, with COUNT records of 221 bytes that look like an address file:
// names, street, city, postal code, phone, company, account, date, balance.
// About one record in ten is deleted afterwards, in a scattered order, so
// the data file carries a real free chain (each released slot holds the
// number of the next one, -1 at its end) with the header's FirstFree and
// FreeCount to match. The files are written by the engine itself: the index
// file holds the five empty key sections of a new database. Exit code 0 on
// success, 1 when the engine fails (its error code is printed), 2 for bad
// arguments.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/isam/isam.h"
#include "host/host_layout.h"
#include "platform/dos/host_dos.h"
#include "platform/heap/bounded_heap.h"

namespace {

using tsfx::engine::IsamError;
using tsfx::engine::IsamSuccess;

using tsfx::host::kKeyCount;
using tsfx::host::kRecordLength;
constexpr uint32_t kHeapSize = 4u << 20;
constexpr int32_t kMemoryReserve = 75000;
constexpr int32_t kMaxRecords = 9000000;  // the data file stays below 2 GiB

// Field layout of a record; the first four bytes stay zero while it is live.
struct Field {
  size_t offset;
  size_t length;
};
constexpr Field kLastName{4, 30};
constexpr Field kFirstName{34, 15};
constexpr Field kStreet{49, 40};
constexpr Field kCity{89, 20};
constexpr Field kState{109, 2};
constexpr Field kPostalCode{111, 8};
constexpr Field kPhone{119, 16};
constexpr Field kCompany{135, 30};
constexpr Field kAccount{165, 10};
constexpr Field kDate{175, 8};
constexpr Field kBalance{183, 10};
constexpr Field kNotes{193, 28};
static_assert(kNotes.offset + kNotes.length == kRecordLength);

constexpr std::array kLastNames = {"SMITH",  "JOHNSON", "WILLIAMS", "BROWN",  "JONES",
                                   "MILLER", "DAVIS",   "GARCIA",   "WILSON", "ANDERSON",
                                   "TAYLOR", "THOMAS",  "MOORE",    "MARTIN", "JACKSON",
                                   "WHITE",  "HARRIS",  "CLARK",    "LEWIS",  "YOUNG"};
constexpr std::array kFirstNames = {"JAMES", "MARY",    "JOHN",    "PATRICIA", "ROBERT",
                                    "LINDA", "MICHAEL", "SUSAN",   "WILLIAM",  "KAREN",
                                    "DAVID", "NANCY",   "RICHARD", "LISA",     "JOSEPH"};
constexpr std::array kStreets = {"MAIN ST", "OAK AVE",   "PINE RD",    "MAPLE DR", "CEDAR LN",
                                 "ELM ST",  "LAKE VIEW", "HILL CREST", "PARK AVE", "RIVER RD"};
constexpr std::array kCities = {"SPRINGFIELD", "RIVERSIDE", "FRANKLIN", "GREENVILLE", "BRISTOL",
                                "CLINTON",     "FAIRVIEW",  "SALEM",    "MADISON",    "GEORGETOWN"};
constexpr std::array kStates = {"TX", "OH", "CA", "NY", "IL", "PA", "GA", "WA"};
constexpr std::array kCompanies = {"ACME SUPPLY",   "NORTHWIND TRADING", "BLUE RIVER FARMS",
                                   "SUMMIT TOOLS",  "CENTRAL HARDWARE",  "OAKWOOD BAKERY",
                                   "HARBOR MARINE", "PIONEER FEED"};
constexpr std::array kRemarks = {"", "CALL BEFORE DELIVERY", "NET 30", "PREFERRED", "CASH ONLY",
                                 ""};

// A small deterministic generator, so that a sample can be made again.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint32_t Next() {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state_ >> 33);
  }
  uint32_t Below(uint32_t n) { return Next() % n; }

 private:
  uint64_t state_;
};

void Put(std::vector<uint8_t>& record, Field field, const std::string& text) {
  const size_t n = std::min(text.size(), field.length);
  std::memcpy(record.data() + field.offset, text.data(), n);
}

template <typename Words>
std::string Pick(Random& random, const Words& words) {
  return words[random.Below(static_cast<uint32_t>(words.size()))];
}

std::string Digits(Random& random, int count) {
  std::string s;
  for (int i = 0; i < count; ++i) s.push_back(static_cast<char>('0' + random.Below(10)));
  return s;
}

// Record n of the sample: blank-padded text fields behind four zero bytes.
std::vector<uint8_t> SampleRecord(int32_t n, Random& random) {
  std::vector<uint8_t> record(kRecordLength, ' ');
  std::memset(record.data(), 0, 4);
  Put(record, kLastName, Pick(random, kLastNames));
  Put(record, kFirstName, Pick(random, kFirstNames));
  char street[48];
  std::snprintf(street, sizeof street, "%u %s", 1 + random.Below(9999),
                Pick(random, kStreets).c_str());
  Put(record, kStreet, street);
  Put(record, kCity, Pick(random, kCities));
  Put(record, kState, Pick(random, kStates));
  Put(record, kPostalCode, Digits(random, 5));
  char phone[24];
  std::snprintf(phone, sizeof phone, "(%03u) %03u-%04u", random.Below(1000), random.Below(1000),
                random.Below(10000));
  Put(record, kPhone, phone);
  Put(record, kCompany, Pick(random, kCompanies));
  char account[16];
  std::snprintf(account, sizeof account, "A%09d", static_cast<int>(n));
  Put(record, kAccount, account);
  char date[16];
  std::snprintf(date, sizeof date, "%04u%02u%02u", 1985 + random.Below(10), 1 + random.Below(12),
                1 + random.Below(28));
  Put(record, kDate, date);
  char balance[16];
  std::snprintf(balance, sizeof balance, "%7u.%02u", random.Below(100000), random.Below(100));
  Put(record, kBalance, balance);
  Put(record, kNotes, Pick(random, kRemarks));
  return record;
}

int Usage() {
  std::fprintf(stderr, "usage: make_sample_db DIRECTORY COUNT [NAME]\n");
  return 2;
}

int EngineFailure(const char* what) {
  std::fprintf(stderr, "make_sample_db: %s failed, IsamError = %d\n", what, IsamError);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) return Usage();
  char* end = nullptr;
  errno = 0;
  const long count = std::strtol(argv[2], &end, 10);
  if (errno != 0 || end == argv[2] || *end != '\0' || count < 0 || count > kMaxRecords) {
    return Usage();
  }
  const std::string name = argc == 4 ? argv[3] : "SAMPLE";
  if (name.empty() || name.find_first_of("./\\:;") != std::string::npos || name.size() > 8) {
    std::fprintf(stderr, "make_sample_db: NAME must be a plain name of 1 to 8 characters\n");
    return 2;
  }
  if (chdir(argv[1]) != 0) {
    std::fprintf(stderr, "make_sample_db: %s: %s\n", argv[1], std::strerror(errno));
    return 2;
  }

  static tsfx::platform::HostDos dos;
  static tsfx::platform::BoundedHeap heap(kHeapSize);
  tsfx::engine::InitializeEngineUnit(&dos, &heap);
  tsfx::engine::StartEngine(false, kMemoryReserve, 0);
  if (!IsamSuccess) return EngineFailure("starting the engine");

  tsfx::engine::CreateDatabase(name, kRecordLength, kKeyCount, tsfx::host::HostKeyLayoutTable());
  if (!IsamSuccess) return EngineFailure("creating the database");
  tsfx::engine::IsamDatabase* db = nullptr;
  tsfx::engine::OpenDatabase(db, name, false, false, false, false);
  if (!IsamSuccess) return EngineFailure("opening the database");

  Random random(0x5EED);
  for (int32_t n = 1; n <= count; ++n) {
    const std::vector<uint8_t> record = SampleRecord(n, random);
    int32_t record_number = 0;
    tsfx::engine::InsertRecord(db, record_number, record.data());
    if (!IsamSuccess) return EngineFailure("inserting a record");
  }
  // Deleted in a scattered order: the chain does not run in slot order.
  std::vector<int32_t> doomed;
  for (int32_t n = 1; n <= count; ++n) {
    if (random.Below(10) == 0) doomed.push_back(n);
  }
  for (size_t i = doomed.size(); i > 1; --i) {
    std::swap(doomed[i - 1], doomed[random.Below(static_cast<uint32_t>(i))]);
  }
  for (const int32_t n : doomed) {
    tsfx::engine::RemoveRecord(db, n);
    if (!IsamSuccess) return EngineFailure("deleting a record");
  }
  tsfx::engine::CloseDatabase(db);
  if (!IsamSuccess) return EngineFailure("closing the database");
  tsfx::engine::StopEngine();

  std::printf("%s.DAT: %ld records, %zu of them deleted (%ld live)\n", name.c_str(), count,
              doomed.size(), count - static_cast<long>(doomed.size()));
  return 0;
}
