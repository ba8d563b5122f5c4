// The check of files whose headers hold values at the extremes of their
// 32-bit fields: each is reported as what it is, nothing overflows on the
// way, and no buffer is sized by a value no file of its size can hold.
//
// This binary replaces the global operator new to learn the largest block
// asked for while a check runs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include "engine/check/database_check.h"
#include "engine/data/database.h"
#include "testing/database_fixture.h"

namespace {

std::atomic<size_t> largest_request{0};

// Notes a request's size; returns it.
size_t Note(size_t size) {
  size_t seen = largest_request.load();
  while (size > seen && !largest_request.compare_exchange_weak(seen, size)) {
  }
  return size;
}

void* Allocate(size_t size) {
  if (void* p = std::malloc(Note(size) == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
// The forms that return null are replaced too, so that every block this
// binary frees with std::free came from std::malloc.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(Note(size) == 0 ? 1 : size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(Note(size) == 0 ? 1 : size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace tsfx::engine::check {
namespace {

using testing::DatabaseTest;

// More than any buffer a check of these small files needs.
constexpr size_t kLargestReasonableBlock = 8u << 20;

struct ExtremeCase {
  std::string file;  // TEST.DAT or TEST.IX
  int offset;
  int32_t value;
  bool host_layout;  // the host's layout is expected, else none
  std::string code;  // a finding expected
  std::string text;  // part of its text
};

void PrintTo(const ExtremeCase& c, std::ostream* out) {
  *out << c.file << "@" << c.offset << "=" << c.value << (c.host_layout ? " host" : " none");
}

class HeaderExtremesTest : public DatabaseTest,
                           public ::testing::WithParamInterface<ExtremeCase> {};

TEST_P(HeaderExtremesTest, IsReportedWithoutAHugeBuffer) {
  const ExtremeCase& c = GetParam();
  CreateHostDatabase();
  IsamDatabase* db = OpenOk();
  ASSERT_NE(db, nullptr);
  for (const uint8_t fill : {uint8_t{1}, uint8_t{2}}) Insert(db, fill);
  CloseDatabase(db);
  ASSERT_ISAM_OK();
  testing::PutLe32At(c.file, c.offset, c.value);
  CheckOptions options;
  if (c.host_layout) {
    options.layout = {testing::kHostRecordLength, 5, testing::TableOf(testing::HostKeys())};
  }
  options.dropped = [](const DroppedRecord&) {};

  largest_request = 0;
  const DatabaseCheck check = CheckDatabase("TEST", options);
  const size_t largest = largest_request;

  EXPECT_LE(largest, kLargestReasonableBlock);
  bool reported = false;
  for (const Finding& f : check.findings) {
    if (f.code == c.code && f.text.find(c.text) != std::string::npos) reported = true;
  }
  EXPECT_TRUE(reported) << "no finding " << c.code << " with \"" << c.text << "\"";
}

std::vector<ExtremeCase> Cases() {
  std::vector<ExtremeCase> cases;
  // A key section's page size: one that no key length has.
  for (const int32_t value : {0, -1, INT32_MAX, INT32_MIN, 65535, 564, 2425}) {
    cases.push_back({"TEST.IX", key_header::kSlotSize, value, true, "key-header",
                     "page size of " + std::to_string(value)});
  }
  // The record length, read with no layout expected: the file cannot hold
  // one record of it.
  cases.push_back({"TEST.DAT", data_header::kSlotSize, 65535, false, "header-short",
                   "shorter than its header record of 65535"});
  // Beyond any record length: no length to read the file with.
  for (const int32_t value : {INT32_MAX, 1 << 30}) {
    cases.push_back({"TEST.DAT", data_header::kSlotSize, value, false, "record-length",
                     "record length of " + std::to_string(value) + ", above the largest of 65535"});
  }
  for (const int32_t value : {0, -1, INT32_MIN}) {
    cases.push_back({"TEST.DAT", data_header::kSlotSize, value, false, "record-length",
                     "record length of " + std::to_string(value)});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Extremes, HeaderExtremesTest, ::testing::ValuesIn(Cases()));

}  // namespace
}  // namespace tsfx::engine::check
