// The engine side by side with other stores, in one run, as ratios.
//
//   compare [--keys=N] [--tsfx-records=N] [--sizes=N,N,...] [--rounds=N]
//           [--no-peers] [--no-tsfx]
//
// 1. Key insertion: N (default 1,000,000) random 30-byte keys, duplicates
//    allowed, through InsertKey with the program's 4 MiB heap and with
//    64 MiB; SQLite (a WITHOUT ROWID table keyed by (key, record), one
//    transaction) with a page cache of the same memory and of 64 MB; LMDB
//    (key and record as one key, one transaction). Every timer runs from the
//    first insertion through the commit, the close and the fsync of the
//    files. Each store runs in a child process of its own, so that its peak
//    resident set is its own.
// 2. The program: tsfx on a sample database of --tsfx-records records
//    (default 1,000,000) made by make_sample_db, its screen going to a file
//    and to a pseudo-terminal, against cp and sync of the same data file;
//    then the cost per record with the screen going to a file for each of
//    --sizes (default 10,000, 100,000, 1,000,000, 4,000,000).
//
// Keys come from a fixed-seed generator computed in the loop, the same
// sequence for every store. Every measurement is made --rounds times
// (default 3), the stores taking turns within a round, and the median is
// reported; a ratio is the median of the rounds' ratios, so that a drift
// of the shared machine's speed during the run moves both sides of it.
// Before each timed run the disk is synced, so that no run waits behind
// the write-back of the files an earlier step made.
#include <fcntl.h>
#include <lmdb.h>
#include <pty.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/isam/isam.h"
#include "platform/dos/block_cache.h"
#include "platform/dos/host_dos.h"
#include "platform/heap/bounded_heap.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kKeyLength = 30;
constexpr int32_t kReserve = 75000;
constexpr uint32_t kProgramHeap = 4u << 20;
constexpr uint32_t kLargeHeap = 64u << 20;
// The read/write cache under the DOS services, outside the heap: SQLite's
// cache at "the same memory" gets it too.
constexpr auto kFileLayerCacheBytes =
    static_cast<uint32_t>(tsfx::platform::BlockCache::kMemoryBytes);

struct Options {
  int rounds = 3;
  int64_t keys = 1'000'000;
  int64_t tsfx_records = 1'000'000;
  std::vector<int64_t> sizes = {10'000, 100'000, 1'000'000, 4'000'000};
  bool peers = true;
  bool tsfx = true;
};

// The i-th key of the run (splitmix64 over the index).
struct KeySource {
  std::array<uint8_t, kKeyLength> Key(int64_t i) const {
    std::array<uint8_t, kKeyLength> key{};
    uint64_t state = static_cast<uint64_t>(i) * 4 + 0x5DEECE66Du;
    for (size_t at = 0; at < key.size(); at += 8) {
      uint64_t z = (state += 0x9E3779B97F4A7C15u);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
      z ^= z >> 31;
      for (size_t b = 0; b < 8 && at + b < key.size(); ++b) {
        key[at + b] = static_cast<uint8_t>(z >> (8 * b));
      }
    }
    return key;
  }
};

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

bool SyncPath(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

// A fresh scratch directory, removed when the object goes.
class Scratch {
 public:
  Scratch() {
    char templ[] = "/tmp/tsfx-compare-XXXXXX";
    if (::mkdtemp(templ) == nullptr) std::abort();
    path_ = templ;
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct Measurement {
  double seconds = -1;  // < 0: failed
  int64_t peak_rss_kib = 0;
};

double Median(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The rounds of one measurement: the median time (failed when any round
// failed) and the largest peak resident set.
class Rounds {
 public:
  void Add(const Measurement& m) { runs_.push_back(m); }
  Measurement Median() const {
    Measurement result;
    std::vector<double> seconds;
    for (const Measurement& m : runs_) {
      if (m.seconds < 0) return result;
      seconds.push_back(m.seconds);
      result.peak_rss_kib = std::max(result.peak_rss_kib, m.peak_rss_kib);
    }
    result.seconds = ::Median(seconds);
    return result;
  }
  // The median over the rounds of theirs / ours (the speed of ours over
  // theirs); < 0 when a round failed.
  double RatioTo(const Rounds& theirs) const {
    std::vector<double> ratios;
    for (size_t i = 0; i < runs_.size() && i < theirs.runs_.size(); ++i) {
      if (runs_[i].seconds <= 0 || theirs.runs_[i].seconds <= 0) return -1;
      ratios.push_back(theirs.runs_[i].seconds / runs_[i].seconds);
    }
    return ::Median(ratios);
  }

 private:
  std::vector<Measurement> runs_;
};

// Runs body in a child process; body returns the seconds it measured (< 0
// on failure). The peak resident set is the child's.
Measurement InChild(const std::function<double()>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    const double seconds = body();
    (void)!::write(pipe_fds[1], &seconds, sizeof seconds);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  Measurement m;
  double seconds = -1;
  if (pid > 0 && ::read(pipe_fds[0], &seconds, sizeof seconds) == sizeof seconds) {
    m.seconds = seconds;
  }
  ::close(pipe_fds[0]);
  int status = 0;
  rusage usage{};
  if (pid > 0 && ::wait4(pid, &status, 0, &usage) == pid) m.peak_rss_kib = usage.ru_maxrss;
  return m;
}

// --- Key insertion -------------------------------------------------------

double EngineInsert(int64_t keys, uint32_t heap_size) {
  using namespace tsfx::engine;  // NOLINT: the engine's status names
  Scratch scratch;
  fs::current_path(scratch.path());
  tsfx::platform::HostDos dos;
  tsfx::platform::BoundedHeap heap(heap_size);
  InitializeEngineUnit(&dos, &heap);
  StartEngine(false, kReserve, 0);
  KeyLayoutTable layout{};
  layout[0] = {kKeyLength, true};
  IsamDatabase* db = nullptr;
  if (IsamSuccess) CreateDatabase("BENCH", 64, 1, layout);
  if (IsamSuccess) OpenDatabase(db, "BENCH", false, false, false, false);
  if (!IsamSuccess) return -1;
  const KeySource source;
  const Clock::time_point start = Clock::now();
  for (int64_t i = 0; i < keys; ++i) {
    const auto key = source.Key(i);
    InsertKey(db, 1, static_cast<int32_t>(i + 1),
              std::string(reinterpret_cast<const char*>(key.data()), key.size()));
    if (!IsamSuccess) return -1;
  }
  FlushDatabase(db);
  if (IsamSuccess) CloseDatabase(db);
  if (!IsamSuccess || !SyncPath("BENCH.IX") || !SyncPath("BENCH.DAT")) return -1;
  const double seconds = Seconds(start);
  StopEngine();
  ShutdownEngineUnit();
  return seconds;
}

double SqliteInsert(int64_t keys, uint64_t cache_bytes) {
  Scratch scratch;
  const std::string file = (scratch.path() / "bench.sqlite").string();
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return -1;
  const std::string setup =
      "PRAGMA cache_size=-" + std::to_string(cache_bytes / 1024) +
      "; CREATE TABLE k(key BLOB NOT NULL, record INTEGER NOT NULL, PRIMARY KEY(key, record))"
      " WITHOUT ROWID;";
  if (sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return -1;
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO k VALUES (?, ?)", -1, &insert, nullptr) != SQLITE_OK) {
    return -1;
  }
  const KeySource source;
  const Clock::time_point start = Clock::now();
  if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return -1;
  for (int64_t i = 0; i < keys; ++i) {
    const auto key = source.Key(i);
    sqlite3_bind_blob(insert, 1, key.data(), kKeyLength, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 2, i + 1);
    if (sqlite3_step(insert) != SQLITE_DONE) return -1;
    sqlite3_reset(insert);
  }
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return -1;
  sqlite3_finalize(insert);
  if (sqlite3_close(db) != SQLITE_OK) return -1;
  return Seconds(start);
}

double LmdbInsert(int64_t keys) {
  Scratch scratch;
  MDB_env* env = nullptr;
  if (mdb_env_create(&env) != 0) return -1;
  if (mdb_env_set_mapsize(env, size_t{8} << 30) != 0) return -1;
  if (mdb_env_open(env, scratch.path().c_str(), 0, 0644) != 0) return -1;
  const KeySource source;
  const Clock::time_point start = Clock::now();
  MDB_txn* txn = nullptr;
  MDB_dbi dbi = 0;
  if (mdb_txn_begin(env, nullptr, 0, &txn) != 0 || mdb_dbi_open(txn, nullptr, 0, &dbi) != 0) {
    return -1;
  }
  std::array<uint8_t, kKeyLength + 4> bytes{};
  for (int64_t i = 0; i < keys; ++i) {
    const auto key = source.Key(i);
    std::memcpy(bytes.data(), key.data(), kKeyLength);
    const auto record = static_cast<uint32_t>(i + 1);
    for (int b = 0; b < 4; ++b) {
      bytes[static_cast<size_t>(kKeyLength + b)] = static_cast<uint8_t>(record >> (24 - 8 * b));
    }
    MDB_val k{bytes.size(), bytes.data()};
    MDB_val v{0, nullptr};
    if (mdb_put(txn, dbi, &k, &v, 0) != 0) return -1;
  }
  if (mdb_txn_commit(txn) != 0) return -1;
  mdb_env_close(env);
  return Seconds(start);
}

// --- The program ---------------------------------------------------------

struct Programs {
  fs::path tsfx = TSFX_PROGRAM;
  fs::path make_sample_db = TSFX_MAKE_SAMPLE_DB;
};

// Runs argv with the given stdin text and stdout file; returns its
// measurement (seconds from the fork to its end).
Measurement RunProgram(const std::vector<std::string>& argv, const fs::path& directory,
                       const std::string& input, const fs::path& output) {
  int in[2];
  if (::pipe(in) != 0) return {};
  std::fflush(stdout);
  const Clock::time_point start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::close(in[0]);
    ::close(in[1]);
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || ::chdir(directory.c_str()) != 0) ::_exit(127);
    ::dup2(out, 1);
    ::close(out);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  int status = 0;
  rusage usage{};
  Measurement m;
  if (pid > 0 && ::wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status) &&
      WEXITSTATUS(status) == 0) {
    m.seconds = Seconds(start);
  }
  m.peak_rss_kib = usage.ru_maxrss;
  return m;
}

// tsfx on a pseudo-terminal: the answers are typed when their prompts
// appear, and the screen is read to its end.
Measurement RunOnTerminal(const fs::path& tsfx, const fs::path& directory) {
  int master = -1;
  winsize size{25, 80, 0, 0};
  std::fflush(stdout);
  const Clock::time_point start = Clock::now();
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid == 0) {
    if (::chdir(directory.c_str()) != 0) ::_exit(127);
    ::execl(tsfx.c_str(), tsfx.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid < 0) return {};
  std::string screen;
  bool asked = false;
  bool named = false;
  std::array<char, 65536> chunk{};
  for (;;) {
    const ssize_t got = ::read(master, chunk.data(), chunk.size());
    if (got <= 0) break;  // EIO once the program has gone
    // Only the tail is needed to spot a prompt.
    screen.append(chunk.data(), static_cast<size_t>(got));
    if (screen.size() > 4096) screen.erase(0, screen.size() - 4096);
    if (!asked && screen.find("(y/n)? ") != std::string::npos) {
      asked = (::write(master, "y", 1) == 1);
    }
    if (asked && !named && screen.find("assumed): ") != std::string::npos) {
      named = (::write(master, "SAMPLE\r", 7) == 7);
    }
  }
  ::close(master);
  int status = 0;
  rusage usage{};
  Measurement m;
  if (::wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
      named) {
    m.seconds = Seconds(start);
  }
  m.peak_rss_kib = usage.ru_maxrss;
  return m;
}

// A master copy of a sample database of `records` records, and a fresh
// working copy of it for each run.
class Sample {
 public:
  Sample(const Programs& programs, int64_t records) {
    ok_ = RunProgram({programs.make_sample_db.string(), master_.path().string(),
                      std::to_string(records), "SAMPLE"},
                     master_.path(), "", master_.path() / "make.out")
              .seconds >= 0;
    ::sync();
  }
  bool ok() const { return ok_; }
  // The sample's files in the work directory, as the maker left them.
  bool Fresh() const {
    std::error_code error;
    for (const char* name : {"SAMPLE.DAT", "SAMPLE.IX"}) {
      fs::copy_file(master_.path() / name, work_.path() / name,
                    fs::copy_options::overwrite_existing, error);
      if (error) return false;
    }
    ::sync();
    return true;
  }
  const fs::path& work() const { return work_.path(); }
  fs::path data_file() const { return master_.path() / "SAMPLE.DAT"; }

 private:
  Scratch master_;
  Scratch work_;
  bool ok_ = false;
};

Measurement RunTsfxToFile(const Programs& programs, const Sample& sample) {
  if (!sample.Fresh()) return {};
  return RunProgram({programs.tsfx.string()}, sample.work(), "y\nSAMPLE\n",
                    sample.work() / "screen.out");
}

Measurement RunTsfxOnTerminal(const Programs& programs, const Sample& sample) {
  if (!sample.Fresh()) return {};
  return RunOnTerminal(programs.tsfx, sample.work());
}

Measurement CopyAndSync(const Sample& sample) {
  std::error_code ignored;
  fs::remove(sample.work() / "COPY.DAT", ignored);
  ::sync();
  const std::string command = "cp '" + sample.data_file().string() + "' '" +
                              (sample.work() / "COPY.DAT").string() + "' && sync '" +
                              (sample.work() / "COPY.DAT").string() + "'";
  return RunProgram({"/bin/sh", "-c", command}, sample.work(), "", sample.work() / "cp.out");
}

// --- Report --------------------------------------------------------------

void PrintRow(const char* name, int64_t count, const Measurement& m) {
  if (m.seconds < 0) {
    std::printf("  %-34s  failed\n", name);
    return;
  }
  std::printf("  %-34s %9.3f s %11.1f k/s %9.1f MiB\n", name, m.seconds,
              static_cast<double>(count) / m.seconds / 1000.0,
              static_cast<double>(m.peak_rss_kib) / 1024.0);
}

void PrintRatio(const char* name, const Rounds& ours, const Rounds& theirs) {
  const double ratio = ours.RatioTo(theirs);
  if (ratio <= 0) {
    std::printf("  %-52s  n/a\n", name);
    return;
  }
  std::printf("  %-52s %6.2fx\n", name, ratio);
}

void CompareKeyInsertion(const Options& o) {
  std::printf("InsertKey: %lld random 30-byte keys, duplicates allowed, median of %d rounds\n",
              static_cast<long long>(o.keys), o.rounds);
  std::printf("  %-34s %11s %15s %13s\n", "store", "time", "rate", "peak RSS");
  Rounds ours4, ours64, lite4, lite64, lmdb;
  for (int round = 0; round < o.rounds; ++round) {
    ours4.Add(InChild([&] { return EngineInsert(o.keys, kProgramHeap); }));
    ours64.Add(InChild([&] { return EngineInsert(o.keys, kLargeHeap); }));
    if (!o.peers) continue;
    lite4.Add(InChild(
        [&] { return SqliteInsert(o.keys, uint64_t{kProgramHeap} + kFileLayerCacheBytes); }));
    lite64.Add(InChild([&] { return SqliteInsert(o.keys, uint64_t{64} << 20); }));
    lmdb.Add(InChild([&] { return LmdbInsert(o.keys); }));
  }
  PrintRow("tsfx engine, 4 MiB heap", o.keys, ours4.Median());
  PrintRow("tsfx engine, 64 MiB heap", o.keys, ours64.Median());
  if (o.peers) {
    PrintRow("SQLite, cache of heap + file cache", o.keys, lite4.Median());
    PrintRow("SQLite, 64 MiB cache", o.keys, lite64.Median());
    PrintRow("LMDB", o.keys, lmdb.Median());
  }
  std::printf("Ratios (speed of ours / speed of theirs; above 1: ours is faster)\n");
  if (o.peers) {
    PrintRatio("4 MiB heap / SQLite with the same memory", ours4, lite4);
    PrintRatio("64 MiB heap / SQLite 64 MiB cache", ours64, lite64);
    PrintRatio("64 MiB heap / LMDB", ours64, lmdb);
  }
  PrintRatio("64 MiB heap / 4 MiB heap", ours64, ours4);
}

void CompareProgram(const Options& o) {
  const Programs programs;
  std::printf("\ntsfx on %lld records made by make_sample_db, median of %d rounds\n",
              static_cast<long long>(o.tsfx_records), o.rounds);
  std::printf("  %-34s %11s %15s %13s\n", "run", "time", "records", "peak RSS");
  {
    const Sample sample(programs, o.tsfx_records);
    if (!sample.ok()) {
      std::printf("  make_sample_db failed\n");
      return;
    }
    Rounds copy, to_file, on_terminal;
    for (int round = 0; round < o.rounds; ++round) {
      copy.Add(CopyAndSync(sample));
      to_file.Add(RunTsfxToFile(programs, sample));
      on_terminal.Add(RunTsfxOnTerminal(programs, sample));
    }
    PrintRow("cp + sync of SAMPLE.DAT", o.tsfx_records, copy.Median());
    PrintRow("tsfx, screen to a file", o.tsfx_records, to_file.Median());
    PrintRow("tsfx, screen on a pseudo-terminal", o.tsfx_records, on_terminal.Median());
    std::printf("Ratios (speed of tsfx / speed of the other)\n");
    PrintRatio("tsfx to a file / cp + sync", to_file, copy);
    PrintRatio("tsfx on a pseudo-terminal / cp + sync", on_terminal, copy);
    PrintRatio("tsfx on a pseudo-terminal / tsfx to a file", on_terminal, to_file);
  }
  std::printf("\ntsfx per record, screen to a file, median of %d rounds\n", o.rounds);
  for (const int64_t records : o.sizes) {
    const Sample sample(programs, records);
    Rounds runs;
    for (int round = 0; round < o.rounds; ++round) {
      runs.Add(sample.ok() ? RunTsfxToFile(programs, sample) : Measurement{});
    }
    const Measurement m = runs.Median();
    if (m.seconds < 0) {
      std::printf("  %10lld records  failed\n", static_cast<long long>(records));
      continue;
    }
    std::printf("  %10lld records %9.3f s %8.3f us/record %9.1f MiB\n",
                static_cast<long long>(records), m.seconds,
                m.seconds * 1e6 / static_cast<double>(records),
                static_cast<double>(m.peak_rss_kib) / 1024.0);
  }
}

std::optional<int64_t> Number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (const char c : text) {
    if (c == '_' || c == '\'') continue;
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

bool Parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value_of = [&arg](std::string_view flag) -> std::optional<std::string_view> {
      if (arg.substr(0, flag.size()) != flag) return std::nullopt;
      return arg.substr(flag.size());
    };
    if (arg == "--no-peers") {
      o.peers = false;
    } else if (arg == "--no-tsfx") {
      o.tsfx = false;
    } else if (auto rounds = value_of("--rounds="); rounds && Number(*rounds)) {
      o.rounds = static_cast<int>(std::min<int64_t>(*Number(*rounds), 100));
    } else if (auto keys = value_of("--keys="); keys && Number(*keys)) {
      o.keys = *Number(*keys);
    } else if (auto records = value_of("--tsfx-records="); records && Number(*records)) {
      o.tsfx_records = *Number(*records);
    } else if (auto sizes = value_of("--sizes=")) {
      o.sizes.clear();
      std::string_view rest = *sizes;
      while (!rest.empty()) {
        const size_t comma = rest.find(',');
        const std::optional<int64_t> n = Number(rest.substr(0, comma));
        if (!n) return false;
        o.sizes.push_back(*n);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
    } else {
      return false;
    }
  }
  return o.keys > 0 && o.keys < INT32_MAX && o.tsfx_records > 0 && o.rounds > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!Parse(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: compare [--keys=N] [--tsfx-records=N] [--sizes=N,N,...] "
                 "[--rounds=N] [--no-peers] [--no-tsfx]\n");
    return 2;
  }
  CompareKeyInsertion(options);
  if (options.tsfx) CompareProgram(options);
  return 0;
}
