/*
 * Runs the parser on whole command lines and compares the outcome, with one table for lines that
 * must parse and one for lines that must be refused. Each row becomes a test of its own, named
 * after its first field. Parse builds the argv that both tables go through, and repeated calls in
 * one process rely on the parser starting a fresh scan every time.
 */
#include "frontend/options.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace tsfx::frontend {
namespace {

// The arguments are taken by value because argv points into these strings. The program's name goes
// in before the pointers are taken, since inserting later could move the strings. The closing null
// is not counted in argc, as in a real main.
ParsedCommandLine Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "tsfx");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return ParseTsfxCommandLine(static_cast<int>(args.size()), argv.data());
}

struct GoodCase {
  const char* name;
  std::vector<std::string> args;
  // Fields a row does not set keep their defaults, so the test also catches an option that sets a
  // field it should not.
  TsfxOptions expected;
};

// GoogleTest finds this overload by the argument's type and prints the row's name instead of its
// raw bytes.
void PrintTo(const GoodCase& c, std::ostream* os) { *os << c.name; }

class OptionsTest : public ::testing::TestWithParam<GoodCase> {};

TEST_P(OptionsTest, ParsesConventionalForms) {
  const ParsedCommandLine parsed = Parse(GetParam().args);
  // Stops the test at a refusal and shows the message; the fields would say little then.
  ASSERT_FALSE(parsed.error.has_value()) << *parsed.error;
  const TsfxOptions& got = parsed.options;
  const TsfxOptions& want = GetParam().expected;
  EXPECT_EQ(got.help, want.help);
  EXPECT_EQ(got.version, want.version);
  EXPECT_EQ(got.yes, want.yes);
  EXPECT_EQ(got.keep_deleted, want.keep_deleted);
  EXPECT_EQ(got.explain, want.explain);
  EXPECT_EQ(got.name, want.name);
}

// "NameThenYes" holds the parser to judging a name only once the whole line is read. "--vers"
// relies on getopt_long accepting a unique prefix. A lone "-" is an ordinary argument to getopt,
// hence a name.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, OptionsTest,
    ::testing::Values(
        GoodCase{"Nothing", {}, {}}, GoodCase{"HelpShort", {"-h"}, {.help = true}},
        GoodCase{"HelpLong", {"--help"}, {.help = true}},
        GoodCase{"VersionShort", {"-V"}, {.version = true}},
        GoodCase{"VersionPrefix", {"--vers"}, {.version = true}},
        GoodCase{"YesName", {"--yes", "SAMPLE"}, {.yes = true, .name = "SAMPLE"}},
        GoodCase{"NameThenYes", {"SAMPLE", "-y"}, {.yes = true, .name = "SAMPLE"}},
        GoodCase{"KeepDeleted", {"--keep-deleted"}, {.keep_deleted = true}},
        GoodCase{"All",
                 {"-y", "--keep-deleted", "DB"},
                 {.yes = true, .keep_deleted = true, .name = "DB"}},
        GoodCase{"ExplainSeparate", {"--explain", "10465"}, {.explain = "10465"}},
        GoodCase{"ExplainJoined", {"--explain=10410"}, {.explain = "10410"}},
        GoodCase{"DashDashEndsOptions", {"-y", "--", "-ODD"}, {.yes = true, .name = "-ODD"}},
        GoodCase{"DashIsAName", {"-y", "-"}, {.yes = true, .name = "-"}}),
    [](const auto& p) { return std::string(p.param.name); });

struct BadCase {
  const char* name;
  std::vector<std::string> args;
  // The whole message, compared exactly, so a change of wording in options.cc must be made here as
  // well.
  const char* error;
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class BadOptionsTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadOptionsTest, NamesTheFirstBadArgument) {
  // The error must be present before it is dereferenced below, hence ASSERT in the next check.
  const ParsedCommandLine parsed = Parse(GetParam().args);
  ASSERT_TRUE(parsed.error.has_value());
  EXPECT_EQ(*parsed.error, GetParam().error);
}

// In "FirstOfTwoBad" the name A is not yet wrong when it is read, as --yes could still follow, so
// "--bogus" is the one reported. In "SecondName" the parser stops at B and does not reach C. In
// "UnknownInACluster" the y is accepted and the q after it is named alone.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, BadOptionsTest,
    ::testing::Values(
        BadCase{"UnknownLong", {"--bogus"}, "unknown option --bogus"},
        BadCase{"UnknownShort", {"-x"}, "unknown option -x"},
        BadCase{"UnknownInACluster", {"-yq", "DB"}, "unknown option -q"},
        BadCase{"FirstOfTwoBad", {"A", "--bogus"}, "unknown option --bogus"},
        BadCase{"NameWithoutYes",
                {"SAMPLE"},
                "unexpected argument SAMPLE (a NAME is given with --yes)"},
        BadCase{"SecondName", {"--yes", "A", "B", "C"}, "unexpected argument B (one NAME only)"},
        BadCase{"YesWithoutName", {"--yes"}, "--yes needs a NAME"},
        BadCase{"EmptyName", {"--yes", ""}, "an empty NAME"},
        BadCase{"ExplainWithoutValue", {"--explain"}, "--explain needs a value"},
        BadCase{"ValueForAFlag", {"--yes=no", "DB"}, "--yes takes no value"},
        BadCase{"UnknownLongWithValue", {"--colour=red"}, "unknown option --colour"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace tsfx::frontend
