/*
 * Checks the name translation in both directions under each coding.
 */
#include "platform/dos/host_names.h"

#include <gtest/gtest.h>

namespace tsfx::platform {
namespace {

class HostNamesTest : public ::testing::Test {
 protected:
  // The coding outlives a test, so the default is put back for the next one.
  ~HostNamesTest() override { SetHostNameCoding(HostNameCoding::kUtf8); }
};

TEST_F(HostNamesTest, Utf8CodingNamesHostFilesByTheUtf8OfTheCodePage) {
  SetHostNameCoding(HostNameCoding::kUtf8);
  EXPECT_EQ(HostNameOf("\x82T\x82"), "\xC3\xA9T\xC3\xA9");
  EXPECT_EQ(DosNameOf("\xC3\xA9T\xC3\xA9"), "\x82T\x82");
  // 0x82 alone is a UTF-8 continuation byte without a lead byte, hence invalid.
  EXPECT_EQ(DosNameOf("\x82"), std::nullopt);
}

TEST_F(HostNamesTest, BytesCodingPassesEveryByteThrough) {
  SetHostNameCoding(HostNameCoding::kBytes);
  std::string every;
  // From 1, as a host name cannot contain NUL.
  for (int b = 1; b < 256; ++b) every.push_back(static_cast<char>(b));
  EXPECT_EQ(HostNameOf(every), every);
  EXPECT_EQ(DosNameOf(every), every);
}

}  // namespace
}  // namespace tsfx::platform
