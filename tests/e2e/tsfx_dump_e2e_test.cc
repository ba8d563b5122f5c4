// tsfx-dump and tsfx-load as a shell runs them: the byte-identical round
// trip of every sample the sample maker makes, every whole slot of damaged
// files back in its place, each refusal with its line number and nothing
// written, and the records a rebuild kept put back into the database.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "testing/host_files.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kRecord = 221;

struct Outcome {
  int exit_code = -1;
  std::string out;  // standard output and error
};

void PutLe32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

class DumpLoadTest : public ::testing::Test {
 protected:
  Outcome Run(const std::string& command) {
    const std::string dirs = std::filesystem::path(TSFX_DUMP_BINARY).parent_path().string() + ":" +
                             std::filesystem::path(TSFX_BINARY).parent_path().string();
    {
      std::ofstream script(dir_ / ".command.sh");
      script << command << "\n";
    }
    const std::string line = "cd '" + dir_.path() + "' && PATH='" + dirs +
                             ":/usr/bin:/bin' sh .command.sh > .out.txt 2>&1";
    Outcome outcome;
    const int status = std::system(line.c_str());
    outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream in(dir_ / ".out.txt", std::ios::binary);
    outcome.out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::filesystem::remove(dir_ / ".out.txt");
    std::filesystem::remove(dir_ / ".command.sh");
    return outcome;
  }

  // Runs command with descriptor 7 the writing end of a pipe whose reader
  // is already closed ("1>&7" sends standard output there).
  Outcome RunIntoClosedPipe(const std::string& command) {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    ::close(ends[0]);
    EXPECT_EQ(::dup2(ends[1], 7), 7);
    ::close(ends[1]);
    Outcome outcome = Run(command);
    ::close(7);
    return outcome;
  }

  Bytes Read(const std::string& name) { return tsfx::testing::ReadHostFile(dir_ / name); }
  void Write(const std::string& name, const Bytes& b) {
    tsfx::testing::WriteHostFile(dir_ / name, b);
  }
  bool Exists(const std::string& name) { return std::filesystem::exists(dir_ / name); }

  void MakeSample(int records) {
    const std::string command = std::string(MAKE_SAMPLE_DB_BINARY) + " '" + dir_.path() + "' " +
                                std::to_string(records) + " SAMPLE > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }

  // The whole slots of a data file, header record skipped.
  static std::vector<Bytes> Slots(const Bytes& file) {
    std::vector<Bytes> slots;
    for (size_t at = kRecord; at + kRecord <= file.size(); at += kRecord) {
      slots.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(at),
                         file.begin() + static_cast<std::ptrdiff_t>(at + kRecord));
    }
    return slots;
  }

  tsfx::testing::ScratchDirectory dir_{tsfx::testing::ScratchDirectory::Enter::kNo};
};

TEST_F(DumpLoadTest, EverySampleComesBackByteForByte) {
  for (const int records : {0, 1, 57, 1000, 4321}) {
    SCOPED_TRACE(records);
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      std::filesystem::remove_all(e.path());
    }
    MakeSample(records);
    ASSERT_EQ(Run("tsfx-dump --all -o all.dump SAMPLE.DAT").exit_code, 0);
    std::filesystem::create_directory(dir_ / "back");
    const Outcome load = Run("tsfx-load all.dump back/SAMPLE");
    ASSERT_EQ(load.exit_code, 0) << load.out;
    EXPECT_EQ(Read("back/SAMPLE.DAT"), Read("SAMPLE.DAT"));
    EXPECT_EQ(Read("back/SAMPLE.IX"), Read("SAMPLE.IX"));
    // And the live records alone, as the default dump gives them.
    EXPECT_EQ(Run("tsfx-dump SAMPLE.DAT > live.dump").exit_code, 0);
    const Outcome live = Run("tsfx-load live.dump back/LIVE");
    EXPECT_EQ(live.exit_code, 0) << live.out;
  }
}

// A damaged file: a chain cut, a suspect record, a partial last record; and
// the same with its header garbled.
Bytes DamagedFile(bool garbled) {
  Bytes file(static_cast<size_t>(kRecord) * 21 + 60, 0);
  PutLe32(file, 0, 20);
  PutLe32(file, 4, 4);
  PutLe32(file, 8, 20);
  PutLe32(file, 12, kRecord);
  PutLe32(file, 16, 5);
  for (uint32_t s = 1; s <= 20; ++s) {
    const size_t at = s * kRecord;
    for (size_t i = 4; i < kRecord; ++i) file[at + i] = static_cast<uint8_t>('A' + (s + i) % 26);
    if (s % 5 == 0) PutLe32(file, at, s == 5 ? 0xFFFFFFFFu : s == 15 ? 0x7F000000u : s - 5);
    if (s == 7) file[at + 2] = 'Z';
  }
  for (size_t i = 21 * kRecord; i < file.size(); ++i) file[i] = 0x42;
  if (garbled) {
    for (size_t i = 0; i < 21; ++i) file[i] = 0xDE;
  }
  return file;
}

TEST_F(DumpLoadTest, DamagedFilesComeBackWithEverySlotInItsPlace) {
  for (const bool garbled : {false, true}) {
    SCOPED_TRACE(garbled ? "garbled header" : "cut chain");
    const Bytes original = DamagedFile(garbled);
    Write("BAD.DAT", original);
    ASSERT_EQ(Run("tsfx-dump --all BAD.DAT > bad.dump").exit_code, 0);
    std::filesystem::remove_all(dir_ / "back");
    std::filesystem::create_directory(dir_ / "back");
    const Outcome load = Run("tsfx-load bad.dump back/BAD");
    ASSERT_EQ(load.exit_code, 0) << load.out;
    const Bytes loaded = Read("back/BAD.DAT");
    EXPECT_EQ(Slots(loaded), Slots(original));
    EXPECT_EQ(loaded, original);  // the partial record and the header as they were
    // The classes the dump gave.
    const Outcome suspect = Run("tsfx-dump --suspect --format=text BAD.DAT");
    EXPECT_NE(suspect.out.find("\n7 suspect "), std::string::npos) << suspect.out;
    EXPECT_EQ(suspect.out.find(" deleted "), std::string::npos) << suspect.out;
    // Slot 15's link was damaged: on the chain it is deleted all the same;
    // with the header garbled there is no chain to put it on.
    const Outcome deleted =
        Run("tsfx-dump --deleted BAD.DAT | grep -v '^header' | cut -d' ' -f1,2");
    EXPECT_EQ(deleted.out.substr(deleted.out.find('\n') + 1),
              garbled ? "5 deleted\n10 deleted\n20 deleted\nend 3\n"
                      : "5 deleted\n10 deleted\n15 deleted\n20 deleted\nend 4\n");
  }
}

struct Refusal {
  const char* name;
  std::string edit;  // a sed script applied to the dump
  const char* message;
};

TEST_F(DumpLoadTest, ADamagedDumpIsRefusedWithItsLineAndNothingIsWritten) {
  MakeSample(30);
  ASSERT_EQ(Run("tsfx-dump --all -o all.dump SAMPLE.DAT").exit_code, 0);
  const Refusal cases[] = {
      {"bad checksum", "5s/ \\([0-9a-f]*\\)$/ 00000000/", "bad.dump:5: a bad checksum"},
      {"cut line", "7s/^\\(.\\{100\\}\\).*/\\1/", "bad.dump:7: a cut"},
      {"record of the wrong length", "9s/....\\( [0-9a-f]\\{8\\}\\)$/\\1/",
       "bad.dump:9: a record of 219 bytes"},
      {"cut dump", "$d", "the dump ends without its end line"},
      {"slots out of order", "4{h;d};5G", "bad.dump:5: slots out of order"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Run("sed -e '" + c.edit + "' all.dump > bad.dump").exit_code, 0);
    const Outcome load = Run("tsfx-load bad.dump NEW");
    EXPECT_EQ(load.exit_code, 1) << load.out;
    EXPECT_NE(load.out.find(c.message), std::string::npos) << load.out;
    EXPECT_NE(load.out.find("nothing was written"), std::string::npos) << load.out;
    EXPECT_FALSE(Exists("NEW.DAT"));
    EXPECT_FALSE(Exists("NEW.IX"));
    // The same refused by --add, the database unchanged.
    const Bytes before = Read("SAMPLE.DAT");
    EXPECT_EQ(Run("tsfx-load --add --slots=1-30 bad.dump SAMPLE").exit_code, 1);
    EXPECT_EQ(Read("SAMPLE.DAT"), before);
  }
}

TEST_F(DumpLoadTest, AnExistingDatabaseIsNeverReplaced) {
  MakeSample(10);
  ASSERT_EQ(Run("tsfx-dump --all -o all.dump SAMPLE.DAT").exit_code, 0);
  const Bytes data = Read("SAMPLE.DAT");
  const Bytes index = Read("SAMPLE.IX");
  const Outcome load = Run("tsfx-load all.dump sample");
  EXPECT_EQ(load.exit_code, 1);
  EXPECT_NE(load.out.find("exists"), std::string::npos) << load.out;
  EXPECT_EQ(Read("SAMPLE.DAT"), data);
  EXPECT_EQ(Read("SAMPLE.IX"), index);
  // Nor is the dump written over the file it dumps.
  EXPECT_EQ(Run("tsfx-dump -o SAMPLE.DAT SAMPLE.DAT").exit_code, 64);
  EXPECT_EQ(Run("tsfx-dump -o SAMPLE.IX SAMPLE.DAT").exit_code, 64);
  EXPECT_EQ(Read("SAMPLE.DAT"), data);
  EXPECT_EQ(Read("SAMPLE.IX"), index);
}

// What is no regular file is written in place, never replaced: a device, a
// FIFO, and a symbolic link to either; a symbolic link to a regular file
// stays, the file it names takes the dump.
TEST_F(DumpLoadTest, OutThatIsNoRegularFileIsWrittenInPlace) {
  MakeSample(10);
  ASSERT_EQ(Run("tsfx-dump --all -o all.dump SAMPLE.DAT").exit_code, 0);
  ASSERT_EQ(Run("mknod full c 1 7 && mknod null c 1 3 && mkfifo fifo && ln -s null to-null && "
                ": > plain && ln -s plain to-plain")
                .exit_code,
            0);
  const Outcome full = Run("tsfx-dump --all -o full SAMPLE.DAT");
  EXPECT_EQ(full.exit_code, 1) << full.out;
  EXPECT_NE(full.out.find("full"), std::string::npos) << full.out;
  EXPECT_EQ(Run("tsfx-dump --all -o null SAMPLE.DAT").exit_code, 0);
  EXPECT_EQ(Run("tsfx-dump --all -o to-null SAMPLE.DAT").exit_code, 0);
  EXPECT_EQ(Run("test -c full && test -c null && test -L to-null && test -c to-null").exit_code, 0);
  // The reader is let go by a second name of the FIFO, opened and closed
  // without waiting, should the dump have gone elsewhere.
  const Outcome fifo =
      Run("ln fifo fifo-too && { cat fifo > from-fifo & } && tsfx-dump --all -o fifo SAMPLE.DAT; "
          "rc=$?; exec 3<>fifo-too; exec 3>&-; wait; exit $rc");
  EXPECT_EQ(fifo.exit_code, 0) << fifo.out;
  EXPECT_EQ(Run("test -p fifo").exit_code, 0);
  EXPECT_EQ(Read("from-fifo"), Read("all.dump"));
  EXPECT_EQ(Run("tsfx-dump --all -o to-plain SAMPLE.DAT").exit_code, 0);
  EXPECT_EQ(Run("test -L to-plain").exit_code, 0);
  EXPECT_EQ(Read("plain"), Read("all.dump"));
  EXPECT_EQ(Run("ls | grep -c tsfx-dump-").out, "0\n");
}

// A database stored in lower case: no spelling of OUT names one of its
// files, nor a file of another name that is one of them.
TEST_F(DumpLoadTest, NoSpellingOfOutNamesAFileOfTheDatabase) {
  MakeSample(10);
  ASSERT_EQ(Run("mkdir low && mv SAMPLE.DAT low/sample.dat && mv SAMPLE.IX low/sample.ix && "
                "echo kept > low/sample.drp && ln low/sample.ix other-name")
                .exit_code,
            0);
  const Bytes data = Read("low/sample.dat");
  const Bytes index = Read("low/sample.ix");
  const Bytes kept = Read("low/sample.drp");
  for (const char* command :
       {"tsfx-dump -o low/sample.ix low/SAMPLE.DAT", "tsfx-dump -o low/SAMPLE.IX low/sample.dat",
        "tsfx-dump -o low/sample.drp low/SAMPLE.DAT", "tsfx-dump -o low/Sample.Dat low/SAMPLE.DAT",
        "tsfx-dump -o low/SAMPLE.SAV low/sample.dat", "tsfx-dump -o other-name low/SAMPLE.DAT",
        "cd low && tsfx-dump -o ../low/SAMPLE.DRP sample.dat"}) {
    SCOPED_TRACE(command);
    const Outcome refused = Run(command);
    EXPECT_EQ(refused.exit_code, 64) << refused.out;
    EXPECT_NE(refused.out.find("is "), std::string::npos) << refused.out;
  }
  EXPECT_EQ(Read("low/sample.dat"), data);
  EXPECT_EQ(Read("low/sample.ix"), index);
  EXPECT_EQ(Read("low/sample.drp"), kept);
  EXPECT_EQ(Run("ls low").out, "sample.dat\nsample.drp\nsample.ix\n");
}

TEST_F(DumpLoadTest, RecordsARebuildKeptGoBackIntoTheDatabase) {
  const Bytes original = DamagedFile(false);
  Write("BAD.DAT", original);
  ASSERT_EQ(Run("printf 'y\\nBAD\\n' | tsfx").exit_code, 0);
  ASSERT_TRUE(Exists("BAD.DRP"));
  const Outcome kept = Run("tsfx-dump --all BAD.DRP > kept.dump && cut -d' ' -f1,2 kept.dump");
  EXPECT_EQ(kept.out.substr(kept.out.find('\n') + 1), "7 suspect\n21 partial\nend 2\n");
  const Bytes rebuilt = Read("BAD.DAT");
  const size_t records = rebuilt.size() / kRecord - 1;
  // A partial record is no whole record: refused, nothing changed.
  const Outcome partial = Run("tsfx-load --add --slots=21 kept.dump BAD");
  EXPECT_EQ(partial.exit_code, 1);
  EXPECT_NE(partial.out.find("partial"), std::string::npos) << partial.out;
  EXPECT_EQ(Read("BAD.DAT"), rebuilt);
  // The suspect one, live again with its first four bytes zeroed.
  const Outcome add = Run("tsfx-load --add --suspect kept.dump BAD");
  ASSERT_EQ(add.exit_code, 0) << add.out;
  EXPECT_NE(add.out.find("slot 7 (suspect) added as record " + std::to_string(records + 1)),
            std::string::npos)
      << add.out;
  const std::vector<Bytes> slots = Slots(Read("BAD.DAT"));
  ASSERT_EQ(slots.size(), records + 1);
  Bytes expected(original.begin() + 7 * kRecord, original.begin() + 8 * kRecord);
  for (size_t i = 0; i < 4; ++i) expected[i] = 0;
  EXPECT_EQ(slots.back(), expected);
}

// A live record whose first byte was damaged into what reads as a free link,
// in a database whose free chain is whole and holds FreeCount slots: nothing
// was cut off from the chain, so the record is suspect, and the rebuild keeps
// it in NAME.DRP.
TEST_F(DumpLoadTest, ALiveRecordWithAPlausibleLinkOffAWholeChainIsKept) {
  MakeSample(1000);
  Bytes data = Read("SAMPLE.DAT");
  ASSERT_EQ(data[kRecord], 0);
  data[kRecord] = 0x41;
  const Bytes record(data.begin() + kRecord, data.begin() + 2 * kRecord);
  Write("SAMPLE.DAT", data);
  const Outcome suspect = Run("tsfx-dump --suspect --format=text SAMPLE.DAT | cut -d' ' -f1,2");
  EXPECT_NE(suspect.out.find("\n1 suspect\n"), std::string::npos) << suspect.out;
  const Outcome rebuild = Run("tsfx --yes SAMPLE");
  ASSERT_EQ(rebuild.exit_code, 0) << rebuild.out;
  ASSERT_TRUE(Exists("SAMPLE.DRP")) << rebuild.out;
  const Outcome kept = Run("tsfx-dump --all SAMPLE.DRP | cut -d' ' -f1,2");
  EXPECT_EQ(kept.out.substr(kept.out.find('\n') + 1), "1 suspect\nend 1\n") << kept.out;
}

// A damaged entry of NAME.DRP is left out and named; the entries behind it
// are dumped all the same, and the exit status says some were left out.
TEST_F(DumpLoadTest, ADamagedKeptEntryIsLeftOutAndTheRestDumped) {
  Write("BAD.DAT", DamagedFile(false));
  ASSERT_EQ(Run("tsfx --yes BAD").exit_code, 0);
  Bytes kept = Read("BAD.DRP");
  ASSERT_EQ(kept.size(), static_cast<size_t>(16 + 2 * (16 + kRecord)));
  kept[16 + 16 + 10] ^= 0x01;  // in the record of entry 1, slot 7
  Write("BAD.DRP", kept);
  const Outcome dump = Run("tsfx-dump --all -o kept.dump BAD.DRP");
  EXPECT_EQ(dump.exit_code, 2) << dump.out;
  EXPECT_NE(dump.out.find("BAD.DRP: entry 1 is damaged"), std::string::npos) << dump.out;
  const Outcome lines = Run("cut -d' ' -f1,2 kept.dump");
  EXPECT_EQ(lines.out.substr(lines.out.find('\n') + 1), "21 partial\nend 1\n") << lines.out;
  EXPECT_EQ(Run("tsfx-dump --all --format=text BAD.DRP > /dev/null").exit_code, 2);
}

// Slot 6 damaged and rebuilt twice: NAME.DRP holds two records of slot 6,
// of runs 1 and 2. The dumps show the run; --add takes either by its run and
// refuses to guess.
TEST_F(DumpLoadTest, AKeptRecordOfAnEarlierRunCanBePicked) {
  MakeSample(30);
  Bytes first;
  for (int run = 1; run <= 2; ++run) {
    Bytes data = Read("SAMPLE.DAT");
    data[6 * kRecord + 3] = 0x7F;
    if (run == 1) first.assign(data.begin() + 6 * kRecord, data.begin() + 7 * kRecord);
    Write("SAMPLE.DAT", data);
    ASSERT_EQ(Run("tsfx --yes SAMPLE").exit_code, 0);
  }
  ASSERT_EQ(Run("tsfx-dump --all -o k.dump SAMPLE.DRP").exit_code, 0);
  const Outcome lines = Run("cut -d' ' -f1-3 k.dump");
  EXPECT_EQ(lines.out.substr(lines.out.find('\n') + 1), "6 suspect 1\n6 suspect 2\nend 2\n");
  const Outcome text = Run("tsfx-dump --all --format=text SAMPLE.DRP");
  EXPECT_NE(text.out.find("\n6 suspect 1 "), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("\n6 suspect 2 "), std::string::npos) << text.out;
  const Bytes before = Read("SAMPLE.DAT");
  for (const char* command :
       {"tsfx-load --add --suspect k.dump SAMPLE", "tsfx-load --add --slots=6 k.dump SAMPLE"}) {
    SCOPED_TRACE(command);
    const Outcome refused = Run(command);
    EXPECT_EQ(refused.exit_code, 1) << refused.out;
    EXPECT_NE(refused.out.find("slot 6 is in the dump 2 times, kept by runs 1, 2"),
              std::string::npos)
        << refused.out;
    EXPECT_EQ(Read("SAMPLE.DAT"), before);
  }
  const Outcome add = Run("tsfx-load --add --slots=6@1 k.dump SAMPLE");
  ASSERT_EQ(add.exit_code, 0) << add.out;
  EXPECT_NE(add.out.find("(kept by run 1)"), std::string::npos) << add.out;
  for (size_t i = 0; i < 4; ++i) first[i] = 0;
  EXPECT_EQ(Slots(Read("SAMPLE.DAT")).back(), first);
}

// The option conventions of tsfx and tsfx-check: -h and -V, "--opt value"
// as "--opt=value", "--" before operands, the first bad argument named.
TEST_F(DumpLoadTest, OptionsFollowTheOtherProgramsConventions) {
  MakeSample(10);
  for (const char* program : {"tsfx-dump", "tsfx-load"}) {
    SCOPED_TRACE(program);
    for (const char* help : {" -h", " --help", " --he"}) {
      const Outcome out = Run(std::string(program) + help);
      EXPECT_EQ(out.exit_code, 0) << out.out;
      EXPECT_NE(out.out.find("Exit status:"), std::string::npos) << out.out;
    }
    for (const char* version : {" -V", " --version"}) {
      const Outcome out = Run(std::string(program) + version);
      EXPECT_EQ(out.exit_code, 0) << out.out;
      EXPECT_EQ(out.out.find(std::string(program) + " "), 0u) << out.out;
    }
    const Outcome bad = Run(std::string(program) + " --nope --worse SAMPLE.DAT");
    EXPECT_EQ(bad.exit_code, 64) << bad.out;
    EXPECT_NE(bad.out.find("unknown option --nope"), std::string::npos) << bad.out;
  }
  EXPECT_EQ(Run("tsfx-dump --format text SAMPLE.DAT").out,
            Run("tsfx-dump --format=text SAMPLE.DAT").out);
  EXPECT_EQ(Run("tsfx-dump --all --output all.dump SAMPLE.DAT").exit_code, 0);
  EXPECT_EQ(Run("tsfx-dump --all -oother.dump SAMPLE.DAT").exit_code, 0);
  EXPECT_EQ(Read("all.dump"), Read("other.dump"));
  const Outcome no_value = Run("tsfx-dump --all=1 SAMPLE.DAT");
  EXPECT_EQ(no_value.exit_code, 64);
  EXPECT_NE(no_value.out.find("--all takes no value"), std::string::npos) << no_value.out;
  const Outcome missing = Run("tsfx-dump SAMPLE.DAT --format");
  EXPECT_EQ(missing.exit_code, 64);
  EXPECT_NE(missing.out.find("--format needs"), std::string::npos) << missing.out;
  // After "--" a name starting with "-" is a FILE, not an option.
  const Outcome dashed = Run("cp SAMPLE.DAT ./-s.DAT && tsfx-dump -- -s.DAT | head -1");
  EXPECT_EQ(dashed.out.find("TSFX-DUMP 1 "), 0u) << dashed.out;
  // Slot 3 is the database's record 3: refused as one added before.
  const Outcome add = Run("tsfx-load --add --slots 3 all.dump SAMPLE");
  EXPECT_EQ(add.exit_code, 1) << add.out;
  EXPECT_NE(add.out.find("slot 3 of the dump is record 3 of SAMPLE.DAT already"), std::string::npos)
      << add.out;
}

// tsfx-load names the file it made, refuses slots the dump does not hold,
// a database a rebuild did not finish, and a record added before; the dump
// takes the mode a new file gets.
TEST_F(DumpLoadTest, TheLoaderSaysWhatItDidAndRefusesWhatWouldHarm) {
  Write("BAD.DAT", DamagedFile(false));
  ASSERT_EQ(Run("tsfx --yes BAD").exit_code, 0);
  ASSERT_EQ(Run("umask 022 && tsfx-dump --all -o kept.dump BAD.DRP").exit_code, 0);
  EXPECT_EQ(std::filesystem::status(dir_ / "kept.dump").permissions(),
            std::filesystem::perms(0644));
  ASSERT_EQ(Run("umask 027 && tsfx-dump -o live.dump BAD.DAT").exit_code, 0);
  EXPECT_EQ(std::filesystem::status(dir_ / "live.dump").permissions(),
            std::filesystem::perms(0640));
  // The name as made, not as typed.
  std::filesystem::create_directory(dir_ / "LL");
  const Outcome made = Run("tsfx-load live.dump LL/copy");
  ASSERT_EQ(made.exit_code, 0) << made.out;
  EXPECT_TRUE(Exists("LL/COPY.DAT"));
  EXPECT_NE(made.out.find("loaded into LL/COPY.DAT"), std::string::npos) << made.out;
  const Bytes before = Read("BAD.DAT");
  // A slot the dump does not hold.
  const Outcome missing = Run("tsfx-load --add --slots=7,42 kept.dump BAD");
  EXPECT_EQ(missing.exit_code, 1) << missing.out;
  EXPECT_NE(missing.out.find("holds no record of slot 42; nothing was written"), std::string::npos)
      << missing.out;
  EXPECT_EQ(Read("BAD.DAT"), before);
  // A rebuild that did not finish.
  Write("BAD.SAV", before);
  const Outcome unfinished = Run("tsfx-load --add --slots=7 kept.dump BAD");
  EXPECT_EQ(unfinished.exit_code, 1) << unfinished.out;
  EXPECT_NE(unfinished.out.find("BAD.SAV is beside the database: a rebuild did not finish"),
            std::string::npos)
      << unfinished.out;
  EXPECT_EQ(Read("BAD.DAT"), before);
  std::filesystem::remove(dir_ / "BAD.SAV");
  // Once, not twice.
  EXPECT_EQ(Run("tsfx-load --add --slots=7 kept.dump BAD").exit_code, 0);
  const Bytes once = Read("BAD.DAT");
  const Outcome twice = Run("tsfx-load --add --slots=7 kept.dump BAD");
  EXPECT_EQ(twice.exit_code, 1) << twice.out;
  EXPECT_NE(twice.out.find("already (added before?)"), std::string::npos) << twice.out;
  EXPECT_EQ(Read("BAD.DAT"), once);
}

// A lock on the index is named as such.
TEST_F(DumpLoadTest, ALockOnTheIndexNamesTheIndex) {
  MakeSample(10);
  Write("OTHER.DAT", DamagedFile(false));
  ASSERT_EQ(Run("tsfx --yes OTHER && tsfx-dump --all -o kept.dump OTHER.DRP").exit_code, 0);
  const Bytes before = Read("SAMPLE.DAT");
  const int fd = ::open((dir_ / "SAMPLE.IX").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  const Outcome add = Run("tsfx-load --add --suspect kept.dump SAMPLE");
  ::close(fd);
  EXPECT_EQ(add.exit_code, 1) << add.out;
  EXPECT_NE(add.out.find("SAMPLE.IX is held by another program"), std::string::npos) << add.out;
  EXPECT_EQ(Read("SAMPLE.DAT"), before);
}

// A closed pipe on standard output is a write that failed: said, and an
// exit status of its own, not a death by SIGPIPE.
TEST_F(DumpLoadTest, AClosedPipeIsAFailedWriteNotASilentDeath) {
  MakeSample(1000);
  ASSERT_EQ(Run("tsfx-dump --all -o all.dump SAMPLE.DAT").exit_code, 0);
  for (const char* command : {"tsfx-dump --all SAMPLE.DAT", "tsfx-dump --format=text SAMPLE.DAT",
                              "tsfx-dump --help", "tsfx-dump -V"}) {
    SCOPED_TRACE(command);
    const Outcome out = RunIntoClosedPipe(std::string(command) + " 1>&7");
    EXPECT_EQ(out.exit_code, 1) << out.out;
    EXPECT_NE(out.out.find("standard output could not be written"), std::string::npos) << out.out;
  }
  std::filesystem::create_directory(dir_ / "back");
  const Outcome load = RunIntoClosedPipe("tsfx-load all.dump back/SAMPLE 1>&7");
  EXPECT_EQ(load.exit_code, 3) << load.out;
  EXPECT_NE(load.out.find("standard output could not be written"), std::string::npos) << load.out;
  EXPECT_NE(load.out.find("tsfx-load: 1000 records loaded into back/SAMPLE.DAT"), std::string::npos)
      << load.out;
  EXPECT_EQ(Read("back/SAMPLE.DAT"), Read("SAMPLE.DAT"));
  EXPECT_EQ(RunIntoClosedPipe("tsfx-load --help 1>&7").exit_code, 1);
}

TEST_F(DumpLoadTest, ADatabaseAnotherProgramHoldsIsRefused) {
  MakeSample(10);
  ASSERT_EQ(Run("tsfx-dump --all -o all.dump SAMPLE.DAT").exit_code, 0);
  const Bytes before = Read("SAMPLE.DAT");
  const int fd = ::open((dir_ / "SAMPLE.DAT").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  const Outcome add = Run("tsfx-load --add --slots=3 all.dump SAMPLE");
  ::close(fd);
  EXPECT_EQ(add.exit_code, 1) << add.out;
  EXPECT_NE(add.out.find("another program"), std::string::npos) << add.out;
  EXPECT_EQ(Read("SAMPLE.DAT"), before);
}

TEST_F(DumpLoadTest, TheSqlFormLoadsIntoSqlite) {
  if (std::system("command -v sqlite3 > /dev/null 2>&1") != 0) {
    GTEST_SKIP() << "sqlite3 is not installed (apt-get install sqlite3)";
  }
  MakeSample(200);
  ASSERT_EQ(Run("tsfx-dump --all --format=sql SAMPLE.DAT | sqlite3 s.db").exit_code, 0);
  const Outcome live = Run("tsfx-dump SAMPLE.DAT | grep -c ' live '");
  const Outcome count =
      Run("sqlite3 s.db \"SELECT count(*) FROM records WHERE class = 'live' AND length(record) = "
          "221\"");
  EXPECT_EQ(count.out, live.out);
  const Outcome first = Run("sqlite3 s.db \"SELECT hex(record) FROM records WHERE slot = 1\"");
  const Bytes data = Read("SAMPLE.DAT");
  char hex[3];
  std::string expected;
  for (size_t i = kRecord; i < 2 * kRecord; ++i) {
    std::snprintf(hex, sizeof hex, "%02X", data[i]);
    expected += hex;
  }
  EXPECT_EQ(first.out, expected + "\n");
}

}  // namespace
