// The programs as a user runs them from a shell or a script: tsfx's
// arguments and its log when the output is a file, and tsfx-check's exit
// codes, reports, dump and recovery commands on sample databases with one
// damage each.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "testing/host_files.h"

namespace {

using tsfx::testing::HostFileExists;
using tsfx::testing::ReadHostFile;
using tsfx::testing::ScratchDirectory;
using tsfx::testing::WriteHostFile;

// Size in bytes of a slot of the data file. Slot n starts at n * 221, so the first record is at
// 221 and slot 0 is the header. The tests use four header fields: the head of the free chain at 0,
// FreeCount at 4, the number of slots at 8 and the modified flag at 20.
constexpr int64_t kRecord = 221;

// exit_code stays -1 when the program did not exit by itself, for instance when a signal ended it.
// RunProgram leaves out empty when standard output went to a path of the caller's choice.
struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

std::string Slurp(const std::string& path) {
  const std::vector<uint8_t> bytes = ReadHostFile(path);
  return {bytes.begin(), bytes.end()};
}

// Runs a program with its arguments, input from a string, output to files
// (or to stdout_path).
Outcome RunProgram(const std::vector<std::string>& argv, const std::string& input = "",
                   const char* stdout_path = ".stdout") {
  // The three stream files have relative names, so they lie in the current directory for the
  // length of the call. With files instead of pipes the child can write any amount while the
  // parent just waits; a full pipe would block both.
  WriteHostFile(".stdin", {input.begin(), input.end()});
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open(".stdin", O_RDONLY);
    const int out = open(stdout_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(".stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> args;
    // execv wants pointers to non-const char but does not change the strings. They belong to argv,
    // which outlives the call, and the list must end with a null pointer.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv does not search the PATH, so argv[0] has to be a path. It returns only on failure, and
    // then _exit ends the child at once: the copy of the test program must not run on into the
    // parent's tests or flush its buffered output a second time.
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  Outcome run;
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Another target such as /dev/full is not read back.
  run.out = std::string(stdout_path) == ".stdout" ? Slurp(".stdout") : "";
  run.err = Slurp(".stderr");
  for (const char* f : {".stdin", ".stdout", ".stderr"}) std::remove(f);
  return run;
}

Outcome Check(const std::vector<std::string>& args, const char* stdout_path = ".stdout") {
  std::vector<std::string> argv{TSFX_CHECK_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, "", stdout_path);
}

// Whether a JSON report parses with a real JSON parser and holds what a
// script relies on (Python's checks given as one expression over d).
::testing::AssertionResult ParsesAsJson(const std::string& json, const std::string& checks) {
  // The script ends with 0 when the checks hold and with 3 when they do not; an exception, such as
  // a parse error or a missing key, makes Python exit with 1 and leave its traceback in run.err.
  // The caller's expression stands in parentheses, so an "or" in it cannot cancel the checks on
  // format and times. Times are tested only for files the report calls present, and need a zone
  // offset, as in 2001-02-03T04:05:06+01:00.
  WriteHostFile(".report.json", {json.begin(), json.end()});
  const std::string script =
      "import json, re, sys\n"
      "d = json.load(open('.report.json', encoding='utf-8'))\n"
      "iso = re.compile(r'^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d\\d:\\d\\d$')\n"
      "times = [f['modified_time'] for f in (d['data'], d['save']) if f['present']]\n"
      "ok = d['format'] == 1 and all(iso.match(t) for t in times) and (" +
      checks +
      ")\n"
      "sys.exit(0 if ok else 3)\n";
  WriteHostFile(".check.py", {script.begin(), script.end()});
  // env looks python3 up on the PATH, which execv would not do.
  const Outcome run = RunProgram({"/usr/bin/env", "python3", ".check.py"});
  std::remove(".report.json");
  std::remove(".check.py");
  if (run.exit_code == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "python3 says " << run.exit_code << ": " << run.err << "\nof\n"
         << json;
}

// Rewrites the whole file with four bytes replaced, lowest byte first: 10 becomes 0A 00 00 00 and
// -1 becomes FF FF FF FF. The file must already reach offset + 4, as nothing here extends it.
void PutLe32At(const std::string& path, int64_t offset, int32_t value) {
  std::vector<uint8_t> bytes = ReadHostFile(path);
  for (int i = 0; i < 4; ++i) {
    bytes[static_cast<size_t>(offset + i)] =
        static_cast<uint8_t>(static_cast<uint32_t>(value) >> (8 * i));
  }
  WriteHostFile(path, bytes);
}

int32_t GetLe32At(const std::string& path, int64_t offset) {
  const std::vector<uint8_t> bytes = ReadHostFile(path);
  uint32_t u = 0;
  // Each byte is widened to uint32_t before the shift; as a plain int, a top byte of 0x80 or more
  // shifted by 24 would not fit.
  for (int i = 0; i < 4; ++i) u |= uint32_t{bytes[static_cast<size_t>(offset + i)]} << (8 * i);
  return static_cast<int32_t>(u);
}

void SetByte(const std::string& path, int64_t offset, uint8_t value) {
  tsfx::testing::CorruptByte(path, offset, value);
}

// A live slot of SAMPLE.DAT (first four bytes zero).
int32_t LiveSlot() {
  // The search starts at 1 because slot 0 is the header. It has no upper end, so the sample must
  // hold a live slot.
  for (int32_t slot = 1;; ++slot) {
    if (GetLe32At("SAMPLE.DAT", slot * kRecord) == 0) return slot;
  }
}

class CheckProgramTest : public ::testing::Test {
 protected:
  // SAMPLE.DAT and SAMPLE.IX with n records, about one in ten deleted.
  void MakeSample(int n) {
    // The program gets the scratch directory as an argument, while the tests then open SAMPLE.DAT
    // by its bare name, so that directory must also be the current one.
    const Outcome made = RunProgram({MAKE_SAMPLE_DB_BINARY, scratch_.path(), std::to_string(n)});
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }

  ScratchDirectory scratch_;
};

// No name, an unknown option, two names, and an option without its value. Each must leave standard
// output empty, so a script that reads the report never takes an error message for one.
TEST_F(CheckProgramTest, UsageErrorsExitWith16) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"--bogus", "X"}, {"A", "B"}, {"--dump-dropped"}}) {
    const Outcome run = Check(args);
    EXPECT_EQ(run.exit_code, 16) << ::testing::PrintToString(args);
    EXPECT_EQ(run.err.find("tsfx-check: "), 0u) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(CheckProgramTest, HelpAndVersionPrintAndExit) {
  // "--he" stands for any unambiguous beginning of a long option. A find result of 0 means the
  // output starts with the text, not merely contains it.
  for (const char* help : {"--help", "-h", "--he"}) {
    EXPECT_EQ(Check({help}).out.find("usage: tsfx-check"), 0u) << help;
  }
  for (const char* version : {"--version", "-V"}) {
    EXPECT_EQ(Check({version}).out.find("tsfx-check "), 0u) << version;
  }
  // Both forms of a value, and "--" before a NAME that starts with "-".
  MakeSample(50);
  EXPECT_EQ(Check({"--dump-dropped=d1.txt", "SAMPLE"}).exit_code, 0);
  EXPECT_EQ(Check({"--dump-dropped", "d2.txt", "--", "SAMPLE"}).exit_code, 0);
  EXPECT_EQ(ReadHostFile("d1.txt"), ReadHostFile("d2.txt"));
  // Both options are wrong; the message must be about the first one.
  const Outcome first_bad = Check({"--json=1", "--bogus", "SAMPLE"});
  EXPECT_EQ(first_bad.err.find("tsfx-check: --json takes no value\n"), 0u) << first_bad.err;
  EXPECT_EQ(RunProgram({TSFX_BINARY, "--help"}).out.find("usage: tsfx"), 0u);
  const Outcome version = RunProgram({TSFX_BINARY, "--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out.find("tsfx "), 0u);
  // An unknown argument starts nothing.
  const Outcome unknown = RunProgram({TSFX_BINARY, "SAMPLE"}, "y\nSAMPLE\n");
  // The input would have answered the prompts and started a rebuild, so the empty output shows
  // that the program stopped before its first prompt.
  EXPECT_EQ(unknown.exit_code, 64);
  EXPECT_EQ(unknown.out, "");
}

TEST_F(CheckProgramTest, CleanSampleExits0) {
  MakeSample(300);
  // The name is in lower case and has its extension, yet must lead to SAMPLE.DAT.
  const Outcome run = Check({"sample.dat"});
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(run.out.find("No problem found in"), 0u) << run.out;
}

// One damage each, with its exit code and a line the report must hold.
struct DamageCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table capture nothing; they reach the sample
  // through its relative name, after MakeSample has written it.
  void (*apply)();
  int exit_code;
  const char* report;
};

class CheckDamageTest : public CheckProgramTest,
                        public ::testing::WithParamInterface<DamageCase> {};

TEST_P(CheckDamageTest, IsReportedWithItsExitCode) {
  MakeSample(300);
  GetParam().apply();
  const Outcome run = Check({"SAMPLE"});
  EXPECT_EQ(run.exit_code, GetParam().exit_code) << run.out;
  EXPECT_NE(run.out.find(GetParam().report), std::string::npos) << run.out;
  // The second run checks the same damaged files, so the choice of format must not change the exit
  // code.
  const Outcome json = Check({"--json", "SAMPLE"});
  EXPECT_EQ(json.exit_code, GetParam().exit_code);
  EXPECT_TRUE(ParsesAsJson(json.out, "d['exit_code'] == " + std::to_string(GetParam().exit_code) +
                                         " and len(d['findings']) > 0"));
}

INSTANTIATE_TEST_SUITE_P(
    OneEach, CheckDamageTest,
    ::testing::Values(
        // A damaged fourth byte: no free link could start so (a small number
        // in the first byte would read as one).
        DamageCase{"SuspectRecord", [] { SetByte("SAMPLE.DAT", LiveSlot() * kRecord + 3, 'X'); }, 4,
                   "1 suspect"},
        DamageCase{"ModifiedFlag", [] { SetByte("SAMPLE.DAT", 20, 1); }, 4, "modified flag is set"},
        DamageCase{"FreeChainCycle",
                   [] {
                     // A deleted slot holds the number of the next one in its first four bytes. If
                     // the chain starts 7, 3, ..., slot 3 is made to point back to 7 and the walk
                     // goes 7, 3, 7, 3 without end. This needs at least two deleted slots, which
                     // 300 records provide.
                     const int32_t head = GetLe32At("SAMPLE.DAT", 0);
                     const int32_t next = GetLe32At("SAMPLE.DAT", head * kRecord);
                     PutLe32At("SAMPLE.DAT", next * kRecord, head);
                   },
                   4, "a cycle"},
        DamageCase{"WrongFreeCount", [] { PutLe32At("SAMPLE.DAT", 4, 1); }, 4, "FreeCount says 1"},
        DamageCase{"TruncatedLastRecord",
                   [] {
                     std::vector<uint8_t> bytes = ReadHostFile("SAMPLE.DAT");
                     // Cutting 50 bytes off the last slot leaves 221 - 50 = 171, the number the
                     // report must name.
                     bytes.resize(bytes.size() - 50);
                     WriteHostFile("SAMPLE.DAT", bytes);
                   },
                   4, "partial record of 171 bytes"},
        DamageCase{"UnfinishedJournal",
                   [] {
                     WriteHostFile("SAMPLE.DIA", {0, 0xE8, 3, 1, 0});
                   },
                   4, "unfinished change"},
        DamageCase{"NoDataFile", [] { std::remove("SAMPLE.DAT"); }, 8, "not found"}),
    [](const auto& p) { return std::string(p.param.name); });

// A database in a directory whose name is not ASCII, with every damage at
// once: the report names it in UTF-8 and parses.
TEST_F(CheckProgramTest, JsonOfANonAsciiPathWithEveryFindingParses) {
  // The two escaped bytes are the UTF-8 form of U+00E9.
  ASSERT_EQ(mkdir("caf\xC3\xA9", 0755), 0);
  const Outcome made = RunProgram({MAKE_SAMPLE_DB_BINARY, "caf\xC3\xA9", "300"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::string dat = "caf\xC3\xA9/SAMPLE.DAT";
  SetByte(dat, 20, 1);
  PutLe32At(dat, 4, 1);
  SetByte(dat, 5 * kRecord, 'X');
  // Read again only after the three changes above, so that writing the shortened copy back keeps
  // them. The saved copy further down is taken last and carries the same damage.
  std::vector<uint8_t> bytes = ReadHostFile(dat);
  bytes.resize(bytes.size() - 50);
  WriteHostFile(dat, bytes);
  WriteHostFile("caf\xC3\xA9/SAMPLE.DIA", {0, 0xE8, 3, 1, 0});
  WriteHostFile("caf\xC3\xA9/SAMPLE.SAV", ReadHostFile(dat));

  const Outcome json = Check({"--json", "caf\xC3\xA9/SAMPLE"});

  EXPECT_EQ(json.exit_code, 4) << json.err;
  EXPECT_NE(json.out.find("\"path\": \"caf\xC3\xA9/SAMPLE.DAT\""), std::string::npos) << json.out;
  EXPECT_TRUE(ParsesAsJson(json.out,
                           "d['data']['path'] == 'caf\\u00e9/SAMPLE.DAT' and "
                           "len(d['findings']) >= 5 and "
                           "all(f['file'].startswith('caf\\u00e9/') for f in d['findings'])"));
  const Outcome text = Check({"caf\xC3\xA9/SAMPLE"});
  EXPECT_NE(text.out.find("caf\xC3\xA9/SAMPLE.DAT"), std::string::npos) << text.out;
}

TEST_F(CheckProgramTest, DumpToStandardOutputSendsTheReportToStandardError) {
  MakeSample(300);
  const Outcome run = Check({"--dump-dropped", "-", "SAMPLE"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_FALSE(HostFileExists("-"));
  // In a sound sample the deleted slots are all that is dropped, so the dump has one line for each
  // slot counted in FreeCount.
  const int32_t free_count = GetLe32At("SAMPLE.DAT", 4);
  EXPECT_EQ(static_cast<int32_t>(std::count(run.out.begin(), run.out.end(), '\n')), free_count);
  EXPECT_NE(run.out.find("\tdeleted\t"), std::string::npos);
  EXPECT_NE(run.err.find("No problem found in"), std::string::npos) << run.err;
  // Report and dump would both claim standard output, which counts as a usage error.
  EXPECT_EQ(Check({"--json", "--dump-dropped", "-", "SAMPLE"}).exit_code, 16);
}

// Every exit status, each provoked: a failed write of the report is 8 with
// its reason on standard error, never a silent 8.
TEST_F(CheckProgramTest, EveryExitStatusHasItsCause) {
  // The order matters, since the damage adds up: the runs that need a sound database come first,
  // then the modified flag gives 4, and then the unreadable saved copy raises that to 12 although
  // the flag is still set.
  MakeSample(300);
  EXPECT_EQ(Check({"SAMPLE"}).exit_code, 0);
  // On Linux, every write to /dev/full fails for lack of space.
  const Outcome full = Check({"SAMPLE"}, "/dev/full");
  EXPECT_EQ(full.exit_code, 8);
  EXPECT_EQ(full.err,
            "tsfx-check: the report (standard output) could not be written (No space left on "
            "device)\n");
  const Outcome dump_full = Check({"--dump-dropped", "/dev/full", "SAMPLE"});
  EXPECT_EQ(dump_full.exit_code, 8);
  EXPECT_EQ(
      dump_full.err.find("tsfx-check: /dev/full could not be written (No space left on device)"),
      0u)
      << dump_full.err;
  EXPECT_EQ(Check({"--help"}, "/dev/full").exit_code, 8);
  SetByte("SAMPLE.DAT", 20, 1);
  EXPECT_EQ(Check({"SAMPLE"}).exit_code, 4);
  ASSERT_EQ(mkdir("SAMPLE.SAV", 0755), 0);  // a saved copy that cannot be read
  EXPECT_EQ(Check({"SAMPLE"}).exit_code, 12);
  EXPECT_EQ(Check({"NOTHERE"}).exit_code, 8);
  EXPECT_EQ(Check({"--bogus", "SAMPLE"}).exit_code, 16);
}

// A change time cannot be set back the way a modification time can, so comparing both also catches
// a write whose modification time was restored. The access time is left out, because reading a
// file may move it.
struct Stamp {
  std::vector<uint8_t> bytes;
  int64_t mtime_ns;
  int64_t ctime_ns;
  bool operator==(const Stamp&) const = default;
};

Stamp StampOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return {ReadHostFile(path), st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec,
          st.st_ctim.tv_sec * 1000000000 + st.st_ctim.tv_nsec};
}

TEST_F(CheckProgramTest, ChangesNoByteAndNoTimeOfTheDatabase) {
  // A suspect record, a journal and a saved copy are all put in place before the stamps are taken,
  // so that the checker has a reason to open each of the four files.
  MakeSample(300);
  SetByte("SAMPLE.DAT", LiveSlot() * kRecord + 3, 'X');
  WriteHostFile("SAMPLE.DIA", {0, 0xE8, 3, 1, 0});
  WriteHostFile("SAMPLE.SAV", ReadHostFile("SAMPLE.DAT"));
  const std::vector<std::string> files{"SAMPLE.DAT", "SAMPLE.IX", "SAMPLE.DIA", "SAMPLE.SAV"};
  std::vector<Stamp> before;
  for (const std::string& f : files) before.push_back(StampOf(f));
  EXPECT_EQ(Check({"SAMPLE"}).exit_code, 4);
  EXPECT_EQ(Check({"--json", "--dump-dropped", "dropped.txt", "SAMPLE"}).exit_code, 4);
  // Compared inside EXPECT_TRUE, so a failure names the file instead of printing all its bytes.
  for (size_t i = 0; i < files.size(); ++i) EXPECT_TRUE(StampOf(files[i]) == before[i]) << files[i];
}

TEST_F(CheckProgramTest, DumpHoldsEveryDroppedRecordWithItsSlot) {
  MakeSample(300);
  // Must be found before the damage: afterwards the slot no longer starts with four zero bytes,
  // and the search would pass it by.
  const int32_t suspect = LiveSlot();
  SetByte("SAMPLE.DAT", suspect * kRecord + 3, 'X');
  EXPECT_EQ(Check({"--dump-dropped", "dropped.txt", "SAMPLE"}).exit_code, 4);
  const std::string dump = Slurp("dropped.txt");
  const int32_t free_count = GetLe32At("SAMPLE.DAT", 4);
  int lines = 0;
  int suspects = 0;
  size_t start = 0;
  for (size_t end; (end = dump.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = dump.substr(start, end - start);
    ++lines;
    // The last field of a line is the whole slot in hex, two digits a byte: 2 * 221 = 442.
    EXPECT_EQ(line.size() - line.rfind('\t') - 1, static_cast<size_t>(2 * kRecord)) << line;
    if (line.find("\tsuspect\t") != std::string::npos) {
      ++suspects;
      // The line starts with the slot number, the kind and the hex bytes. Three zero bytes and the
      // 'X' (0x58) set above give 00000058.
      EXPECT_EQ(line.find(std::to_string(suspect) + "\tsuspect\t00000058"), 0u) << line;
    }
  }
  // The damage did not touch the header, so FreeCount still counts just the deleted slots; the
  // suspect record adds one line.
  EXPECT_EQ(lines, free_count + 1);
  EXPECT_EQ(suspects, 1);
  // The dump may not overwrite a file of the database.
  EXPECT_EQ(Check({"--dump-dropped", "sample.ix", "SAMPLE"}).exit_code, 16);
}

// A rebuild stopped in its copy pass: NAME.SAV holds every record, the new
// NAME.DAT a few, its modified flag set.
TEST_F(CheckProgramTest, InterruptedRebuildIsExplainedAndItsCommandsRecover) {
  MakeSample(300);
  const std::string before = Check({"SAMPLE"}).out;
  const std::vector<uint8_t> original = ReadHostFile("SAMPLE.DAT");
  WriteHostFile("SAMPLE.SAV", original);
  // The header and slots 1 to 10. The header fields are then set to match: no free chain (-1), no
  // free slots, 10 slots in all.
  std::vector<uint8_t> partial(original.begin(), original.begin() + 11 * kRecord);
  WriteHostFile("SAMPLE.DAT", partial);
  PutLe32At("SAMPLE.DAT", 0, -1);
  PutLe32At("SAMPLE.DAT", 4, 0);
  PutLe32At("SAMPLE.DAT", 8, 10);
  SetByte("SAMPLE.DAT", 20, 1);

  const Outcome run = Check({"SAMPLE"});
  EXPECT_EQ(run.exit_code, 4);
  EXPECT_NE(run.out.find("SAMPLE.SAV is complete; SAMPLE.DAT is partial"), std::string::npos)
      << run.out;
  const std::string rm = "    rm -- SAMPLE.DAT SAMPLE.IX\n";
  const std::string rerun = "    printf 'y\\n%s\\n' SAMPLE | tsfx\n";
  // The two commands must follow each other in this order, with the partial files removed before
  // tsfx runs again.
  ASSERT_NE(run.out.find(rm + rerun), std::string::npos) << run.out;

  // The commands, as the report gives them.
  EXPECT_EQ(RunProgram({"/bin/rm", "--", "SAMPLE.DAT", "SAMPLE.IX"}).exit_code, 0);
  // The input is what the advised printf would send: the answer y, then the name.
  EXPECT_EQ(RunProgram({TSFX_BINARY}, "y\nSAMPLE\n").exit_code, 0);
  const Outcome after = Check({"SAMPLE"});
  EXPECT_EQ(after.exit_code, 0) << after.out;
  // Cuts "keep N" out of the report on the undamaged sample, from "keep " up to " records". If it
  // said "keep 270 records", the recovered database must say "keep 270 records, dropping 0": the
  // same records, with the deleted slots gone.
  const std::string kept =
      before.substr(before.find("keep "), before.find(" records") - before.find("keep "));
  EXPECT_NE(after.out.find(kept + " records, dropping 0"), std::string::npos) << after.out;
}

// The log of a large rebuild piped to a file: small, and ending as the
// unpaced log ends.
TEST_F(CheckProgramTest, PipedLogOfALargeRebuildStaysSmall) {
  constexpr int kSample = 200000;
  MakeSample(kSample);
  const Outcome run = RunProgram({TSFX_BINARY}, "y\nSAMPLE\n");
  ASSERT_EQ(run.exit_code, 0);
  EXPECT_LT(run.out.size(), 16u * 1024) << "log of " << run.out.size() << " bytes";

  const int32_t live = GetLe32At("SAMPLE.DAT", 8);  // the rebuilt file: every slot live
  const std::string blanks(50, ' ');
  // The expected text is the final count, a return, 50 blanks that wipe the line, and the next
  // message. The exact live count must therefore be in the log even if earlier counts were left
  // out.
  std::string skimming(1, '\r');
  skimming += std::to_string(live);
  skimming += '\r';
  skimming += blanks;
  skimming += "\r  skimming file, beginning index prebuild\r";
  std::string halfway = "\r";
  halfway += blanks;
  halfway += "\r  index prebuild 50% completed...        \r";
  EXPECT_NE(run.out.find(skimming), std::string::npos);
  EXPECT_NE(run.out.find(halfway), std::string::npos);
  // The last progress sign depends on whether 5 * live - 1 is odd. With 180000 live records it is
  // 899999, odd, which gives the lower half block; with 179999 it is 899994, even, which gives the
  // upper one.
  std::string tail = (5 * live - 1) % 2 != 0 ? "\r\xE2\x96\x84\r" : "\r\xE2\x96\x80\r";
  tail += '\r';
  tail += blanks;
  tail += "\r\r\n\r\nTSFX repair/rebuild complete. Now run TS and reindex file.\r\n\r\n";
  // Without this check a log shorter than the tail would make the unsigned subtraction below wrap
  // around.
  ASSERT_GE(run.out.size(), tail.size());
  EXPECT_EQ(run.out.substr(run.out.size() - tail.size()), tail);
  // The counts only grow.
  int64_t last = 0;
  // Looks behind each return after the first "added" and takes a digit from 1 to 9 there as the
  // start of a count; blanks, block signs and messages are passed over. If "added" is missing, the
  // loop does not run, last stays 0 and the final check fails.
  for (size_t at = run.out.find("added"); (at = run.out.find('\r', at)) != std::string::npos;) {
    ++at;
    if (at < run.out.size() && run.out[at] >= '1' && run.out[at] <= '9') {
      // Twelve characters are more than enough for a count here, and stoll stops at the first one
      // that is not a digit.
      const int64_t count = std::stoll(run.out.substr(at, 12));
      EXPECT_GT(count, last);
      last = count;
    }
  }
  // Leaving counts out must not cost the last one, which has to equal the number of live records.
  EXPECT_EQ(last, live);
}

}  // namespace
