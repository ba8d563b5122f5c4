/*
 * Checks the hex form of a dump in both directions. Records go through DumpWriter into a temporary
 * file, and the lines read back from it are given to ParseDumpLine and ParseDumpHeader, so writer
 * and parser are held to the same format. Damaged lines are made by altering a good one, and the
 * reason of the refusal is compared, not just the fact. The last two tests cover the lists of
 * slots and runs that pick records out of a dump.
 */
#include "dump/dump.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "dump/load.h"
#include "engine/data/slot_class.h"

namespace tsfx::dump {
namespace {

using engine::SlotClass;

// Fits the header text "24 ... 2:8d,3u" used below: records of 24 bytes, a first key of 8 bytes
// with duplicates and a second of 3 bytes without.
DumpLayout Layout() {
  DumpLayout layout;
  layout.record_length = 24;
  layout.key_count = 2;
  layout.keys[0] = {8, true};
  layout.keys[1] = {3, false};
  return layout;
}

// The hex-form line of a record, as the writer makes it.
std::string LineOf(int64_t slot, SlotClass c, const std::vector<uint8_t>& bytes) {
  std::FILE* f = std::tmpfile();
  DumpWriter writer(f, Form::kHex);
  // Begin is not called, so the first line in the file is the record itself and a single fgets
  // fetches it.
  writer.Record({slot, c, bytes});
  EXPECT_TRUE(writer.End());
  std::rewind(f);
  char buffer[4096];
  std::string line = std::fgets(buffer, sizeof buffer, f);
  std::fclose(f);
  // fgets keeps the line end, but the parser takes a line without it.
  line.pop_back();
  return line;
}

TEST(DumpFormatTest, ARecordLineReadsBackAsWritten) {
  std::vector<uint8_t> bytes(24);
  // 37 is odd, so the 24 bytes all differ even after wrapping (7 * 37 = 259 is stored as 3); a
  // swapped or lost byte would show.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 37);
  for (const SlotClass c : {SlotClass::kLive, SlotClass::kDeleted, SlotClass::kSuspect}) {
    DumpLine parsed;
    EXPECT_EQ(ParseDumpLine(LineOf(77, c, bytes), Layout(), parsed), "");
    EXPECT_EQ(parsed.slot, 77);
    EXPECT_EQ(parsed.slot_class, c);
    EXPECT_EQ(parsed.bytes, bytes);
  }
  // A partial record is accepted with fewer bytes than the record length, here 5 of 24.
  DumpLine partial;
  const std::vector<uint8_t> piece(5, 0xAB);
  EXPECT_EQ(ParseDumpLine(LineOf(9, SlotClass::kPartial, piece), Layout(), partial), "");
  EXPECT_EQ(partial.bytes, piece);
}

struct Refusal {
  const char* name;
  std::string line;
  const char* why;
};

TEST(DumpFormatTest, ADamagedLineIsRefusedWithItsReason) {
  const std::vector<uint8_t> bytes(24, 0x11);
  const std::string good = LineOf(3, SlotClass::kLive, bytes);
  std::string flipped = good;
  // The hex digits start at index 7, behind "3 live ", so index 10 is a digit of the record. It
  // stays a valid digit, which leaves the checksum to find the change.
  flipped[10] = flipped[10] == '1' ? '2' : '1';
  const Refusal cases[] = {
      {"bad checksum", flipped, "a bad checksum"},
      {"cut line", good.substr(0, 20), "a cut"},
      {"no checksum", good.substr(0, good.rfind(' ')), "a cut line"},
      {"short record", LineOf(3, SlotClass::kLive, std::vector<uint8_t>(23, 0x11)),
       "a record of 23 bytes, not 24"},
      {"long partial", LineOf(3, SlotClass::kPartial, bytes), "a record of 24 bytes"},
      {"bad class", "3 alive " + good.substr(good.find(' ', 2) + 1), "a bad class"},
      {"bad slot", "0" + good.substr(1), "a bad slot number"},
      {"bad hex", good.substr(0, 7) + "zz" + good.substr(9), "a bad hex digit"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    DumpLine parsed;
    const std::string why = ParseDumpLine(c.line, Layout(), parsed);
    // The message has to begin with the reason; more detail may follow it.
    EXPECT_EQ(why.find(c.why), 0u) << why;
  }
}

TEST(DumpFormatTest, TheHeaderLineNamesFormatVersionAndLayout) {
  DumpLayout layout;
  EXPECT_EQ(ParseDumpHeader("TSFX-DUMP 1 24 DAT 2:8d,3u", layout), "");
  EXPECT_EQ(layout.record_length, 24);
  EXPECT_EQ(layout.key_count, 2);
  EXPECT_EQ(layout.keys[1].KeyLength, 3);
  EXPECT_FALSE(layout.keys[1].AllowDuplicates);
  EXPECT_EQ(FormatKeyLayout(layout.key_count, layout.keys), "2:8d,3u");
  // Each of the next four lines departs from the accepted header in one place: the version, the
  // record length, a missing second key, a key length of 31.
  EXPECT_NE(ParseDumpHeader("TSFX-DUMP 2 24 DAT 2:8d,3u", layout), "");
  EXPECT_NE(ParseDumpHeader("TSFX-DUMP 1 20 DAT 2:8d,3u", layout), "");
  EXPECT_NE(ParseDumpHeader("TSFX-DUMP 1 24 DAT 2:8d", layout), "");
  EXPECT_NE(ParseDumpHeader("TSFX-DUMP 1 24 DAT 2:31d,3u", layout), "");
  EXPECT_NE(ParseDumpHeader("something else", layout), "");
}

// A dump of a file of kept records gives each record's run, under its
// checksum; a dump without the runs still reads, of run 0.
TEST(DumpFormatTest, AKeptFileDumpGivesTheRunOfEachRecord) {
  DumpLayout kept = Layout();
  kept.kind = SourceKind::kKeptFile;
  const std::vector<uint8_t> bytes(24, 0x5A);
  std::FILE* f = std::tmpfile();
  DumpWriter writer(f, Form::kHex);
  // The header record is empty: CheckDump refuses a header line in the dump of a kept file.
  writer.Begin(kept, {});
  writer.Record({7, SlotClass::kSuspect, bytes, 2});
  EXPECT_TRUE(writer.End());
  std::rewind(f);
  char buffer[4096];
  std::string header = std::fgets(buffer, sizeof buffer, f);
  std::string line = std::fgets(buffer, sizeof buffer, f);
  std::fclose(f);
  header.pop_back();
  line.pop_back();
  EXPECT_EQ(header, "TSFX-DUMP 1 24 DRP 2:8d,3u runs");
  EXPECT_EQ(line.substr(0, 12), "7 suspect 2 ");
  DumpLayout layout;
  ASSERT_EQ(ParseDumpHeader(header, layout), "");
  EXPECT_TRUE(layout.runs);
  DumpLine parsed;
  EXPECT_EQ(ParseDumpLine(line, layout, parsed), "");
  EXPECT_EQ(parsed.run, 2);
  EXPECT_EQ(parsed.bytes, bytes);
  std::string other_run = line;
  // Index 10 of "7 suspect 2 " is the run, so this shows that the checksum covers the run as well
  // as the bytes.
  other_run[10] = '1';
  EXPECT_EQ(ParseDumpLine(other_run, layout, parsed), "a bad checksum");
  // The form before: no runs field, no run in the line.
  ASSERT_EQ(ParseDumpHeader("TSFX-DUMP 1 24 DRP 2:8d,3u", layout), "");
  EXPECT_FALSE(layout.runs);
  EXPECT_EQ(ParseDumpLine(LineOf(7, SlotClass::kSuspect, bytes), layout, parsed), "");
  // parsed was last used for lines with a run, so a run left over from them would show here.
  EXPECT_EQ(parsed.run, 0);
  EXPECT_NE(ParseDumpHeader("TSFX-DUMP 1 24 DAT 2:8d,3u runs", layout), "");
  EXPECT_NE(ParseDumpHeader("TSFX-DUMP 1 24 DRP 2:8d,3u other", layout), "");
}

TEST(DumpFormatTest, SlotChoicesMayNameARun) {
  std::vector<SlotChoice> choices;
  ASSERT_TRUE(ParseSlotChoices("1,6@1,9-12@3", choices));
  EXPECT_EQ(choices, (std::vector<SlotChoice>{{1, 1, 0}, {6, 6, 1}, {9, 12, 3}}));
  // Run 0 cannot be typed because 0 stands for no run given, and 70000 is above the 65535 allowed.
  for (const char* bad : {"", "6@", "@1", "6@0", "6@x", "6@1@2", "6@70000", "1,"}) {
    EXPECT_FALSE(ParseSlotChoices(bad, choices)) << bad;
  }
}

TEST(DumpFormatTest, SlotLists) {
  std::vector<std::pair<int64_t, int64_t>> ranges;
  ASSERT_TRUE(ParseSlotList("1,5,9-12", ranges));
  EXPECT_EQ(ranges, (std::vector<std::pair<int64_t, int64_t>>{{1, 1}, {5, 5}, {9, 12}}));
  // A slot starts at 1 and a range may not run backwards; "1," fails on the empty item behind the
  // comma.
  for (const char* bad : {"", "0", "3-1", "a", "1,", "1-", "-4", "2-x"}) {
    EXPECT_FALSE(ParseSlotList(bad, ranges)) << bad;
  }
}

}  // namespace
}  // namespace tsfx::dump
