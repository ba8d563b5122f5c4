// The check of an index file whose first key section header gives a page
// size at the extremes of its 32-bit field: each is reported as a page size
// no key length has, and nothing overflows on the way.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "engine/check/database_check.h"
#include "engine/data/database.h"
#include "testing/database_fixture.h"

namespace tsfx::engine::check {
namespace {

using testing::DatabaseTest;

class PageSizeExtremesTest : public DatabaseTest, public ::testing::WithParamInterface<int32_t> {};

TEST_P(PageSizeExtremesTest, IsAPageSizeNoKeyLengthHas) {
  CreateHostDatabase();
  testing::PutLe32At("TEST.IX", key_header::kSlotSize, GetParam());
  CheckOptions options;
  options.layout = {testing::kHostRecordLength, 5, testing::TableOf(testing::HostKeys())};
  const DatabaseCheck check = CheckDatabase("TEST", options);
  bool reported = false;
  for (const Finding& f : check.findings) {
    if (f.code == "key-header") {
      reported = true;
      EXPECT_EQ(f.severity, Severity::kProblem);
      EXPECT_NE(f.text.find("page size of " + std::to_string(GetParam())), std::string::npos)
          << f.text;
    }
  }
  EXPECT_TRUE(reported);
  EXPECT_FALSE(check.index.read);
}

INSTANTIATE_TEST_SUITE_P(Extremes, PageSizeExtremesTest,
                         ::testing::Values(0, -1, INT32_MAX, INT32_MIN, 65535, 564, 2425));

}  // namespace
}  // namespace tsfx::engine::check
