// The engine side by side with other stores, in one run, as ratios.
//
//   compare [--keys=N] [--lookups=N] [--journaled=N] [--scaling]
//           [--tsfx-records=N] [--sizes=N,N,...] [--rounds=N]
//           [--no-peers] [--no-tsfx]
//
// 1. Keys: N (default 1,000,000) insertions of random 30-byte keys, one in
//    twenty of them repeating the key of an earlier insertion (record
//    number = insertion + 1, so every pair is new), into
//     - the engine (InsertKey into a key section allowing duplicates) with
//       the program's 4 MiB heap and with 64 MiB;
//     - SQLite (a WITHOUT ROWID table keyed by (key, record), one
//       transaction) with a page cache of the same total memory: the heap
//       plus the cache under the DOS services (3 MiB);
//     - LMDB (key and record as one key, one transaction), which reads
//       through its memory map and so through the host's file cache.
//    The insertion timer runs from the first insertion through the commit,
//    the close and the fsync of the files. Then each store is opened again
//    and read: one full ordered scan (ours: FirstKey and NextKey) and a
//    second one (from what the first left in memory), --lookups (default
//    200,000) lookups of stored keys, every record of the key (ours:
//    FindKeyUpTo from the first record with no limit, which takes the key as
//    a view, as the peers take theirs, where FindKey takes a string), and as
//    many of keys never stored.
// 2. Journaled: --journaled (default 10,000) insertions, each its own
//    durable operation: ours with the journal on (each InsertKey commits
//    before it returns), SQLite in autocommit (each INSERT its own
//    transaction, synchronous FULL), LMDB with a transaction per pair.
// 3. With --scaling: the cost per insertion at 100,000, 1,000,000 and
//    4,000,000 keys, ours with 64 MiB against SQLite with the same memory
//    and LMDB.
// 4. The program: tsfx on a sample database of --tsfx-records records
//    (default 1,000,000) made by make_sample_db, its screen going to a file
//    and to a pseudo-terminal, against cp and sync of the same data file;
//    then the cost per record with the screen going to a file for each of
//    --sizes (default 10,000, 100,000, 1,000,000, 4,000,000).
//
// Keys come from a fixed-seed generator computed in the loop, the same
// sequence for every store. Each store runs in a child process of its own,
// so that its peak resident set is its own. Every measurement is made
// --rounds times (default 3); within a round the stores take turns in an
// order that turns by one each round, so that no store always runs first.
// After each round every store must have returned the same pairs: the
// scan's count and an order-sensitive checksum over (key, record), and the
// same for the lookups; a store that disagrees ends the run with exit code
// 1. The median of the rounds is reported; a ratio is the median of the
// rounds' ratios, so that a drift of the shared machine's speed during the
// run moves both sides of it. Before each timed run the disk is synced, so
// that no run waits behind the write-back of the files an earlier step
// made.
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
// The read/write cache under the DOS services, outside the heap: every
// peer's cache "at the same memory" gets it too.
constexpr auto kFileLayerCacheBytes =
    static_cast<uint32_t>(tsfx::platform::BlockCache::kMemoryBytes);
// One insertion in kDuplicateEvery repeats an earlier key.
constexpr uint64_t kDuplicateEvery = 20;

struct Options {
  int rounds = 3;
  int64_t keys = 1'000'000;
  int64_t lookups = 200'000;
  int64_t journaled = 10'000;
  bool scaling = false;
  int64_t tsfx_records = 1'000'000;
  std::vector<int64_t> sizes = {10'000, 100'000, 1'000'000, 4'000'000};
  bool peers = true;
  bool tsfx = true;
};

using Key = std::array<uint8_t, kKeyLength>;

uint64_t Mix(uint64_t x) {
  uint64_t z = x + 0x9E3779B97F4A7C15u;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return z ^ (z >> 31);
}

// The keys of the run: the key of each insertion, keys that are stored and
// keys that are not.
struct KeySource {
  // Fresh key number i (splitmix64 over the index).
  static Key Fresh(uint64_t i) {
    Key key{};
    uint64_t state = i * 4 + 0x5DEECE66Du;
    for (size_t at = 0; at < key.size(); at += 8) {
      const uint64_t z = Mix(state);
      state += 0x9E3779B97F4A7C15u;
      for (size_t b = 0; b < 8 && at + b < key.size(); ++b) {
        key[at + b] = static_cast<uint8_t>(z >> (8 * b));
      }
    }
    return key;
  }
  // The fresh key whose bytes insertion i uses: one in kDuplicateEvery
  // takes the key of an earlier insertion.
  static int64_t KeyIndex(int64_t i) {
    while (i > 0 && Mix(static_cast<uint64_t>(i) ^ 0xD1B54A32D192ED03u) % kDuplicateEvery == 0) {
      i = static_cast<int64_t>(Mix(static_cast<uint64_t>(i) ^ 0x8CB92BA72F3D8DD7u) %
                               static_cast<uint64_t>(i));
    }
    return i;
  }
  static Key Insertion(int64_t i) { return Fresh(static_cast<uint64_t>(KeyIndex(i))); }
  // The j-th lookup of a stored key, among `keys` insertions.
  static Key Stored(int64_t j, int64_t keys) {
    return Insertion(static_cast<int64_t>(Mix(static_cast<uint64_t>(j) ^ 0x2545F4914F6CDD1Du) %
                                          static_cast<uint64_t>(keys)));
  }
  // The j-th key that no insertion uses: fresh numbers above any insertion's.
  static Key Absent(int64_t j) { return Fresh((uint64_t{1} << 40) + static_cast<uint64_t>(j)); }
};

std::string AsString(const Key& key) {
  return std::string(reinterpret_cast<const char*>(key.data()), key.size());
}
std::string_view AsView(const Key& key) {
  return {reinterpret_cast<const char*>(key.data()), key.size()};
}

// The count of the pairs read and a checksum that changes with their order.
struct Digest {
  int64_t pairs = 0;
  uint64_t sum = 0;

  // Eight key bytes at a time (the last word zero-padded), so that the
  // checksum costs each store a few nanoseconds a pair, not the tens a
  // byte-wise hash would add to every scan and hide the stores behind.
  void Add(const void* key, size_t length, int64_t record) {
    const auto* bytes = static_cast<const uint8_t*>(key);
    uint64_t h = length;
    for (size_t at = 0; at < length; at += sizeof(uint64_t)) {
      uint64_t word = 0;
      std::memcpy(&word, bytes + at, std::min(sizeof word, length - at));
      h = (h ^ word) * 0x9E3779B97F4A7C15u;
      h ^= h >> 29;
    }
    h ^= Mix(static_cast<uint64_t>(record));
    sum = sum * 0x100000001B3u + h;
    ++pairs;
  }
  bool operator==(const Digest&) const = default;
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

double Median(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// --- Key stores ----------------------------------------------------------

// What one store did in one round; it travels from the child through a
// pipe, so it holds no pointer. A time < 0: not measured or failed.
struct StoreRun {
  double insert = -1;
  double scan = -1;        // the first scan after the open
  double scan_again = -1;  // a second one, from what the first left in memory
  double stored = -1;
  double absent = -1;
  Digest scanned;
  Digest found;  // the records of the stored keys looked up
  int64_t absent_found = 0;
  int64_t peak_rss_kib = 0;
  std::array<char, 120> error{};

  bool ok() const { return error[0] == '\0' && insert >= 0; }
};

// The work of one store in a round.
struct Workload {
  int64_t keys = 0;
  int64_t lookups = 0;  // 0: no lookups
  bool journaled = false;
};

void SetError(StoreRun& run, const std::string& what) {
  std::snprintf(run.error.data(), run.error.size(), "%s", what.c_str());
}

// Runs body in a child process; the peak resident set is the child's.
StoreRun InChild(const std::function<StoreRun()>& body) {
  StoreRun run;
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) {
    SetError(run, "pipe");
    return run;
  }
  std::fflush(stdout);
  ::sync();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    const StoreRun result = body();
    (void)!::write(pipe_fds[1], &result, sizeof result);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  if (pid < 0 || ::read(pipe_fds[0], &run, sizeof run) != sizeof run) {
    run = StoreRun{};
    SetError(run, "the child gave no answer");
  }
  ::close(pipe_fds[0]);
  int status = 0;
  rusage usage{};
  if (pid > 0 && ::wait4(pid, &status, 0, &usage) == pid) run.peak_rss_kib = usage.ru_maxrss;
  return run;
}

// The engine: insertion (journaled or in one run), then the reads after an
// open of the database.
StoreRun EngineRun(const Workload& w, uint32_t heap_size) {
  using namespace tsfx::engine;  // NOLINT: the engine's status names
  StoreRun run;
  auto failed = [&run](const char* what) {
    SetError(run, std::string("engine ") + what + ": " + std::to_string(IsamError));
    return run;
  };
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
  if (IsamSuccess) OpenDatabase(db, "BENCH", false, false, w.journaled, false);
  if (!IsamSuccess) return failed("open");
  const Clock::time_point start = Clock::now();
  for (int64_t i = 0; i < w.keys; ++i) {
    InsertKey(db, 1, static_cast<int32_t>(i + 1), AsString(KeySource::Insertion(i)));
    if (!IsamSuccess) return failed("InsertKey");
  }
  FlushDatabase(db);
  if (IsamSuccess) CloseDatabase(db);
  if (!IsamSuccess || !SyncPath("BENCH.IX") || !SyncPath("BENCH.DAT")) return failed("close");
  run.insert = Seconds(start);

  OpenDatabase(db, "BENCH", true, true, false, false);
  if (!IsamSuccess) return failed("open to read");
  KeyCursor cursor(1);
  Clock::time_point t = Clock::now();
  for (FirstKey(db, cursor); IsamSuccess; NextKey(db, cursor)) {
    run.scanned.Add(cursor.Key.data(), cursor.Key.size(), cursor.RecordNumber);
  }
  if (IsamError != kErrNoMoreKeys) return failed("NextKey");
  run.scan = Seconds(t);
  Digest again;
  t = Clock::now();
  for (FirstKey(db, cursor); IsamSuccess; NextKey(db, cursor)) {
    again.Add(cursor.Key.data(), cursor.Key.size(), cursor.RecordNumber);
  }
  if (IsamError != kErrNoMoreKeys || !(again == run.scanned)) return failed("NextKey again");
  run.scan_again = Seconds(t);
  if (w.lookups > 0) {
    std::vector<int32_t> records;
    bool more = false;
    t = Clock::now();
    for (int64_t j = 0; j < w.lookups; ++j) {
      const Key key = KeySource::Stored(j, w.keys);
      FindKeyUpTo(db, 1, AsView(key), kFromFirstRecord, INT32_MAX, records, more);
      if (!IsamSuccess) return failed("FindKeyUpTo");
      for (const int32_t r : records) run.found.Add(key.data(), key.size(), r);
    }
    run.stored = Seconds(t);
    t = Clock::now();
    for (int64_t j = 0; j < w.lookups; ++j) {
      const Key key = KeySource::Absent(j);
      FindKeyUpTo(db, 1, AsView(key), kFromFirstRecord, INT32_MAX, records, more);
      if (IsamSuccess) run.absent_found += static_cast<int64_t>(records.size());
      if (!IsamSuccess && IsamError != kErrKeyNotFound) return failed("FindKeyUpTo absent");
    }
    run.absent = Seconds(t);
  }
  CloseDatabase(db);
  if (!IsamSuccess) return failed("close after reading");
  StopEngine();
  ShutdownEngineUnit();
  return run;
}

bool SqliteExec(sqlite3* db, const std::string& sql) {
  return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

// SQLite with a page cache of cache_bytes, holding its file in exclusive
// locking mode as the engine holds its files (except in autocommit, where
// every insertion is a transaction of its own with its locks).
sqlite3* OpenSqlite(const std::string& file, uint64_t cache_bytes, bool exclusive) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    return nullptr;
  }
  std::string setup = "PRAGMA cache_size=-" + std::to_string(cache_bytes / 1024) + ";";
  if (exclusive) setup += "PRAGMA locking_mode=EXCLUSIVE;";
  if (!SqliteExec(db, setup)) {
    sqlite3_close(db);
    return nullptr;
  }
  return db;
}

StoreRun SqliteRun(const Workload& w, uint64_t cache_bytes) {
  StoreRun run;
  Scratch scratch;
  const std::string file = (scratch.path() / "bench.sqlite").string();
  sqlite3* db = OpenSqlite(file, cache_bytes, !w.journaled);
  auto failed = [&](const char* what) {
    SetError(run, std::string("sqlite ") + what + ": " + (db ? sqlite3_errmsg(db) : "no handle"));
    return run;
  };
  if (db == nullptr || !SqliteExec(db,
                                   "CREATE TABLE k(key BLOB NOT NULL, record INTEGER NOT NULL,"
                                   " PRIMARY KEY(key, record)) WITHOUT ROWID;")) {
    return failed("create");
  }
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO k VALUES (?, ?)", -1, &insert, nullptr) != SQLITE_OK) {
    return failed("prepare");
  }
  const Clock::time_point start = Clock::now();
  if (!w.journaled && !SqliteExec(db, "BEGIN")) return failed("begin");
  for (int64_t i = 0; i < w.keys; ++i) {
    const Key key = KeySource::Insertion(i);
    sqlite3_bind_blob(insert, 1, key.data(), kKeyLength, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 2, i + 1);
    if (sqlite3_step(insert) != SQLITE_DONE) return failed("insert");
    sqlite3_reset(insert);
  }
  if (!w.journaled && !SqliteExec(db, "COMMIT")) return failed("commit");
  sqlite3_finalize(insert);
  if (sqlite3_close(db) != SQLITE_OK) return failed("close");
  run.insert = Seconds(start);

  db = OpenSqlite(file, cache_bytes, true);
  sqlite3_stmt* all = nullptr;
  if (db == nullptr || sqlite3_prepare_v2(db, "SELECT key, record FROM k ORDER BY key, record", -1,
                                          &all, nullptr) != SQLITE_OK) {
    return failed("prepare scan");
  }
  Clock::time_point t = Clock::now();
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(all)) == SQLITE_ROW) {
    run.scanned.Add(sqlite3_column_blob(all, 0), static_cast<size_t>(sqlite3_column_bytes(all, 0)),
                    sqlite3_column_int64(all, 1));
  }
  if (rc != SQLITE_DONE) return failed("scan");
  run.scan = Seconds(t);
  sqlite3_reset(all);
  Digest again;
  t = Clock::now();
  while ((rc = sqlite3_step(all)) == SQLITE_ROW) {
    again.Add(sqlite3_column_blob(all, 0), static_cast<size_t>(sqlite3_column_bytes(all, 0)),
              sqlite3_column_int64(all, 1));
  }
  if (rc != SQLITE_DONE || !(again == run.scanned)) return failed("scan again");
  run.scan_again = Seconds(t);
  sqlite3_finalize(all);
  if (w.lookups > 0) {
    sqlite3_stmt* find = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT record FROM k WHERE key = ? ORDER BY record", -1, &find,
                           nullptr) != SQLITE_OK) {
      return failed("prepare find");
    }
    t = Clock::now();
    for (int64_t j = 0; j < w.lookups; ++j) {
      const Key key = KeySource::Stored(j, w.keys);
      sqlite3_bind_blob(find, 1, key.data(), kKeyLength, SQLITE_STATIC);
      while ((rc = sqlite3_step(find)) == SQLITE_ROW) {
        run.found.Add(key.data(), key.size(), sqlite3_column_int64(find, 0));
      }
      if (rc != SQLITE_DONE) return failed("find");
      sqlite3_reset(find);
    }
    run.stored = Seconds(t);
    t = Clock::now();
    for (int64_t j = 0; j < w.lookups; ++j) {
      const Key key = KeySource::Absent(j);
      sqlite3_bind_blob(find, 1, key.data(), kKeyLength, SQLITE_STATIC);
      while ((rc = sqlite3_step(find)) == SQLITE_ROW) ++run.absent_found;
      if (rc != SQLITE_DONE) return failed("find absent");
      sqlite3_reset(find);
    }
    run.absent = Seconds(t);
    sqlite3_finalize(find);
  }
  if (sqlite3_close(db) != SQLITE_OK) return failed("close after reading");
  return run;
}

// LMDB stores (key, record) as one key: the key bytes and the record number
// big-endian, so that its order is the pairs' order.
using LmdbKey = std::array<uint8_t, kKeyLength + 4>;

LmdbKey LmdbPair(const Key& key, uint32_t record) {
  LmdbKey bytes{};
  std::memcpy(bytes.data(), key.data(), kKeyLength);
  for (int b = 0; b < 4; ++b) {
    bytes[static_cast<size_t>(kKeyLength + b)] = static_cast<uint8_t>(record >> (24 - 8 * b));
  }
  return bytes;
}

uint32_t LmdbRecord(const MDB_val& v) {
  const auto* p = static_cast<const uint8_t*>(v.mv_data) + kKeyLength;
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The records stored under key, through a cursor from (key, 0) on.
template <typename Each>
bool LmdbFind(MDB_cursor* cursor, const Key& key, Each each) {
  LmdbKey first = LmdbPair(key, 0);
  MDB_val k{first.size(), first.data()};
  MDB_val v{0, nullptr};
  for (int rc = mdb_cursor_get(cursor, &k, &v, MDB_SET_RANGE); rc != MDB_NOTFOUND;
       rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT)) {
    if (rc != 0) return false;
    if (k.mv_size != first.size() || std::memcmp(k.mv_data, key.data(), kKeyLength) != 0) break;
    each(LmdbRecord(k));
  }
  return true;
}

StoreRun LmdbRun(const Workload& w) {
  StoreRun run;
  auto failed = [&run](const char* what, int rc) {
    SetError(run, std::string("lmdb ") + what + ": " + mdb_strerror(rc));
    return run;
  };
  Scratch scratch;
  MDB_env* env = nullptr;
  int rc = mdb_env_create(&env);
  if (rc == 0) rc = mdb_env_set_mapsize(env, size_t{16} << 30);
  if (rc == 0) rc = mdb_env_open(env, scratch.path().c_str(), 0, 0644);
  if (rc != 0) return failed("open", rc);
  const Clock::time_point start = Clock::now();
  MDB_txn* txn = nullptr;
  MDB_dbi dbi = 0;
  if ((rc = mdb_txn_begin(env, nullptr, 0, &txn)) != 0 ||
      (rc = mdb_dbi_open(txn, nullptr, 0, &dbi)) != 0) {
    return failed("begin", rc);
  }
  for (int64_t i = 0; i < w.keys; ++i) {
    if (txn == nullptr && (rc = mdb_txn_begin(env, nullptr, 0, &txn)) != 0) {
      return failed("begin", rc);
    }
    LmdbKey bytes = LmdbPair(KeySource::Insertion(i), static_cast<uint32_t>(i + 1));
    MDB_val k{bytes.size(), bytes.data()};
    MDB_val v{0, nullptr};
    if ((rc = mdb_put(txn, dbi, &k, &v, 0)) != 0) return failed("put", rc);
    if (w.journaled) {
      if ((rc = mdb_txn_commit(txn)) != 0) return failed("commit", rc);
      txn = nullptr;
    }
  }
  if (txn != nullptr && (rc = mdb_txn_commit(txn)) != 0) return failed("commit", rc);
  mdb_env_close(env);
  run.insert = Seconds(start);

  if ((rc = mdb_env_create(&env)) != 0 || (rc = mdb_env_set_mapsize(env, size_t{16} << 30)) ||
      (rc = mdb_env_open(env, scratch.path().c_str(), MDB_RDONLY, 0644)) != 0 ||
      (rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn)) != 0 ||
      (rc = mdb_dbi_open(txn, nullptr, 0, &dbi)) != 0) {
    return failed("open to read", rc);
  }
  MDB_cursor* cursor = nullptr;
  if ((rc = mdb_cursor_open(txn, dbi, &cursor)) != 0) return failed("cursor", rc);
  MDB_val k{0, nullptr};
  MDB_val v{0, nullptr};
  Clock::time_point t = Clock::now();
  for (rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST); rc == 0;
       rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT)) {
    run.scanned.Add(k.mv_data, kKeyLength, LmdbRecord(k));
  }
  if (rc != MDB_NOTFOUND) return failed("scan", rc);
  run.scan = Seconds(t);
  Digest again;
  t = Clock::now();
  for (rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST); rc == 0;
       rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT)) {
    again.Add(k.mv_data, kKeyLength, LmdbRecord(k));
  }
  if (rc != MDB_NOTFOUND || !(again == run.scanned)) return failed("scan again", rc);
  run.scan_again = Seconds(t);
  if (w.lookups > 0) {
    t = Clock::now();
    for (int64_t j = 0; j < w.lookups; ++j) {
      const Key key = KeySource::Stored(j, w.keys);
      if (!LmdbFind(cursor, key, [&](uint32_t r) { run.found.Add(key.data(), key.size(), r); })) {
        return failed("find", 0);
      }
    }
    run.stored = Seconds(t);
    t = Clock::now();
    for (int64_t j = 0; j < w.lookups; ++j) {
      if (!LmdbFind(cursor, KeySource::Absent(j), [&](uint32_t) { ++run.absent_found; })) {
        return failed("find absent", 0);
      }
    }
    run.absent = Seconds(t);
  }
  mdb_cursor_close(cursor);
  mdb_txn_abort(txn);
  mdb_env_close(env);
  return run;
}

// One store of the comparison and its runs, a round each.
struct Store {
  const char* name;
  std::function<StoreRun(const Workload&)> run;
  std::vector<StoreRun> rounds{};
};

Store Ours(const char* name, uint32_t heap) {
  return {name, [heap](const Workload& w) { return EngineRun(w, heap); }};
}
Store Sqlite(const char* name, uint64_t cache) {
  return {name, [cache](const Workload& w) { return SqliteRun(w, cache); }};
}
Store Lmdb(const char* name) {
  return {name, [](const Workload& w) { return LmdbRun(w); }};
}

// The rounds of a set of stores: the order turns by one each round; after
// each round every store must have returned what the first one did.
[[nodiscard]] bool RunRounds(const Workload& w, int rounds, std::vector<Store>& stores) {
  for (int round = 0; round < rounds; ++round) {
    for (size_t i = 0; i < stores.size(); ++i) {
      Store& store = stores[(i + static_cast<size_t>(round)) % stores.size()];
      store.rounds.push_back(InChild([&] { return store.run(w); }));
    }
    const StoreRun& reference = stores.front().rounds.back();
    for (const Store& store : stores) {
      const StoreRun& r = store.rounds.back();
      if (!r.ok()) {
        std::printf("  round %d: %s failed: %s\n", round + 1, store.name,
                    r.error[0] != '\0' ? r.error.data() : "no result");
        return false;
      }
      if (!(r.scanned == reference.scanned) || !(r.found == reference.found) ||
          r.absent_found != 0 || r.scanned.pairs != w.keys) {
        std::printf(
            "  round %d: %s disagrees with %s: scan %lld pairs (sum %016llx), lookups %lld "
            "records (sum %016llx), %lld found of absent keys\n",
            round + 1, store.name, stores.front().name, static_cast<long long>(r.scanned.pairs),
            static_cast<unsigned long long>(r.scanned.sum), static_cast<long long>(r.found.pairs),
            static_cast<unsigned long long>(r.found.sum), static_cast<long long>(r.absent_found));
        return false;
      }
    }
  }
  return true;
}

using Field = double StoreRun::*;

double MedianOf(const Store& s, Field field) {
  std::vector<double> values;
  for (const StoreRun& r : s.rounds) {
    if (r.*field < 0) return -1;
    values.push_back(r.*field);
  }
  return Median(values);
}

int64_t PeakRss(const Store& s) {
  int64_t peak = 0;
  for (const StoreRun& r : s.rounds) peak = std::max(peak, r.peak_rss_kib);
  return peak;
}

// The median over the rounds of theirs / ours for the field (the speed of
// ours over theirs); < 0 when not measured.
double Ratio(const Store& ours, const Store& theirs, Field field) {
  std::vector<double> ratios;
  for (size_t i = 0; i < ours.rounds.size() && i < theirs.rounds.size(); ++i) {
    const double a = ours.rounds[i].*field;
    const double b = theirs.rounds[i].*field;
    if (a <= 0 || b <= 0) return -1;
    ratios.push_back(b / a);
  }
  return Median(ratios);
}

void PrintRatio(const char* name, double ratio) {
  if (ratio <= 0) {
    std::printf("  %-60s  n/a\n", name);
    return;
  }
  std::printf("  %-60s %6.2fx\n", name, ratio);
}

double NsPer(double seconds, int64_t count) {
  return seconds < 0 || count <= 0 ? -1 : seconds * 1e9 / static_cast<double>(count);
}

void PrintNs(double ns) {
  if (ns < 0) {
    std::printf(" %8s", "-");
  } else {
    std::printf(" %8.0f", ns);
  }
}

[[nodiscard]] bool CompareKeys(const Options& o) {
  std::printf(
      "Keys: %lld insertions of random 30-byte keys, 1 in %llu repeating an earlier key; "
      "%lld lookups;\nmedian of %d rounds (ns per insertion, per scanned pair, per lookup)\n",
      static_cast<long long>(o.keys), static_cast<unsigned long long>(kDuplicateEvery),
      static_cast<long long>(o.lookups), o.rounds);
  std::vector<Store> stores = {Ours("tsfx engine, 4 MiB heap", kProgramHeap),
                               Ours("tsfx engine, 64 MiB heap", kLargeHeap)};
  if (o.peers) {
    stores.push_back(
        Sqlite("SQLite, 4 + 3 MiB cache", uint64_t{kProgramHeap} + kFileLayerCacheBytes));
    stores.push_back(
        Sqlite("SQLite, 64 + 3 MiB cache", uint64_t{kLargeHeap} + kFileLayerCacheBytes));
    stores.push_back(Lmdb("LMDB"));
  }
  const Workload w{o.keys, o.lookups, false};
  const bool agreed = RunRounds(w, o.rounds, stores);
  std::printf("  %-28s %8s %8s %8s %8s %8s %8s %8s\n", "store", "insert", "k/s", "scan 1", "scan 2",
              "stored", "absent", "peak MiB");
  for (const Store& s : stores) {
    const double insert = MedianOf(s, &StoreRun::insert);
    std::printf("  %-28s", s.name);
    PrintNs(NsPer(insert, o.keys));
    std::printf(" %8.0f", insert > 0 ? static_cast<double>(o.keys) / insert / 1000 : 0.0);
    PrintNs(NsPer(MedianOf(s, &StoreRun::scan), o.keys));
    PrintNs(NsPer(MedianOf(s, &StoreRun::scan_again), o.keys));
    PrintNs(NsPer(MedianOf(s, &StoreRun::stored), o.lookups));
    PrintNs(NsPer(MedianOf(s, &StoreRun::absent), o.lookups));
    std::printf(" %8.1f\n", static_cast<double>(PeakRss(s)) / 1024.0);
  }
  if (!agreed) return false;
  std::printf("  every round: every store returned the same %lld pairs and lookups\n",
              static_cast<long long>(o.keys));
  std::printf("Ratios (speed of ours / speed of theirs; above 1: ours is faster)\n");
  const Store& ours4 = stores[0];
  const Store& ours64 = stores[1];
  if (o.peers) {
    const Store& lite4 = stores[2];
    const Store& lite64 = stores[3];
    const Store& lmdb = stores[4];
    PrintRatio("InsertKey, 4 MiB / SQLite, same memory", Ratio(ours4, lite4, &StoreRun::insert));
    PrintRatio("InsertKey, 64 MiB / SQLite, same memory", Ratio(ours64, lite64, &StoreRun::insert));
    PrintRatio("InsertKey, 64 MiB / LMDB", Ratio(ours64, lmdb, &StoreRun::insert));
    PrintRatio("lookup of stored keys, 64 MiB / LMDB", Ratio(ours64, lmdb, &StoreRun::stored));
    PrintRatio("lookup of absent keys, 64 MiB / LMDB", Ratio(ours64, lmdb, &StoreRun::absent));
    PrintRatio("lookup of stored keys, 4 MiB / SQLite, same memory",
               Ratio(ours4, lite4, &StoreRun::stored));
    PrintRatio("lookup of absent keys, 4 MiB / SQLite, same memory",
               Ratio(ours4, lite4, &StoreRun::absent));
    PrintRatio("full scan after the open, 64 MiB / LMDB", Ratio(ours64, lmdb, &StoreRun::scan));
    PrintRatio("full scan after the open, 64 MiB / SQLite, same memory",
               Ratio(ours64, lite64, &StoreRun::scan));
    PrintRatio("second full scan, 64 MiB / LMDB", Ratio(ours64, lmdb, &StoreRun::scan_again));
    PrintRatio("second full scan, 64 MiB / SQLite, same memory",
               Ratio(ours64, lite64, &StoreRun::scan_again));
    PrintRatio("full scan after the open, 4 MiB / SQLite, same memory",
               Ratio(ours4, lite4, &StoreRun::scan));
  }
  PrintRatio("InsertKey, 64 MiB / 4 MiB", Ratio(ours64, ours4, &StoreRun::insert));
  return true;
}

[[nodiscard]] bool CompareJournaled(const Options& o) {
  std::printf("\nJournaled: %lld insertions, each its own durable operation, median of %d rounds\n",
              static_cast<long long>(o.journaled), o.rounds);
  std::vector<Store> stores = {Ours("tsfx engine, journal, 4 MiB", kProgramHeap)};
  if (o.peers) {
    stores.push_back(
        Sqlite("SQLite autocommit, 4 + 3 MiB", uint64_t{kProgramHeap} + kFileLayerCacheBytes));
    stores.push_back(Lmdb("LMDB, a transaction each"));
  }
  const Workload w{o.journaled, 0, true};
  const bool agreed = RunRounds(w, o.rounds, stores);
  std::printf("  %-34s %12s %12s\n", "store", "us/insert", "peak MiB");
  for (const Store& s : stores) {
    const double ns = NsPer(MedianOf(s, &StoreRun::insert), o.journaled);
    std::printf("  %-34s %12.1f %12.1f\n", s.name, ns / 1000,
                static_cast<double>(PeakRss(s)) / 1024.0);
  }
  if (!agreed) return false;
  if (o.peers) {
    PrintRatio("journaled InsertKey / SQLite autocommit",
               Ratio(stores[0], stores[1], &StoreRun::insert));
    PrintRatio("journaled InsertKey / LMDB, a transaction each",
               Ratio(stores[0], stores[2], &StoreRun::insert));
  }
  return true;
}

[[nodiscard]] bool CompareScaling(const Options& o) {
  constexpr std::array<int64_t, 3> kScaleKeys = {100'000, 1'000'000, 4'000'000};
  std::printf("\nInsertion cost per key as the tree grows past the heap, median of %d rounds\n",
              o.rounds);
  std::printf("  %10s %12s %12s %12s %12s %12s   %s\n", "keys", "ours 64 MiB", "SQLite 67", "LMDB",
              "ours/SQLite", "ours/LMDB", "peak MiB: ours, SQLite, LMDB");
  std::vector<double> costs;
  for (const int64_t keys : kScaleKeys) {
    std::vector<Store> stores = {Ours("tsfx engine, 64 MiB heap", kLargeHeap)};
    if (o.peers) {
      stores.push_back(
          Sqlite("SQLite, 64 + 3 MiB cache", uint64_t{kLargeHeap} + kFileLayerCacheBytes));
      stores.push_back(Lmdb("LMDB"));
    }
    const Workload w{keys, 0, false};
    if (!RunRounds(w, o.rounds, stores)) return false;
    const double ours = NsPer(MedianOf(stores[0], &StoreRun::insert), keys);
    std::printf("  %10lld %12.0f", static_cast<long long>(keys), ours);
    if (o.peers) {
      std::printf(" %12.0f %12.0f %11.2fx %11.2fx",
                  NsPer(MedianOf(stores[1], &StoreRun::insert), keys),
                  NsPer(MedianOf(stores[2], &StoreRun::insert), keys),
                  Ratio(stores[0], stores[1], &StoreRun::insert),
                  Ratio(stores[0], stores[2], &StoreRun::insert));
    }
    std::printf("  ");
    for (const Store& store : stores) {
      std::printf(" %7.1f", static_cast<double>(PeakRss(store)) / 1024.0);
    }
    std::printf("\n");
    costs.push_back(ours);
  }
  if (costs.size() == 3 && costs[0] > 0 && costs[1] > 0) {
    std::printf("  cost per key: x%.2f from 100 k to 1 M, x%.2f from 1 M to 4 M\n",
                costs[1] / costs[0], costs[2] / costs[1]);
  }
  return true;
}

// --- The program ---------------------------------------------------------

struct Measurement {
  double seconds = -1;  // < 0: failed
  int64_t peak_rss_kib = 0;
};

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
  PrintRatio(name, ours.RatioTo(theirs));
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

// A count given on the command line; digits (with _ or ' between them) up
// to kLargestNumber.
constexpr int64_t kLargestNumber = int64_t{1} << 40;

std::optional<int64_t> Number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (const char c : text) {
    if (c == '_' || c == '\'') continue;
    if (c < '0' || c > '9' || value > kLargestNumber / 10) return std::nullopt;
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
    } else if (arg == "--scaling") {
      o.scaling = true;
    } else if (auto lookups = value_of("--lookups="); lookups && Number(*lookups)) {
      o.lookups = *Number(*lookups);
    } else if (auto journaled = value_of("--journaled="); journaled && Number(*journaled)) {
      o.journaled = *Number(*journaled);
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
  return o.keys > 0 && o.keys < INT32_MAX && o.journaled < INT32_MAX && o.tsfx_records > 0 &&
         o.rounds > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!Parse(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: compare [--keys=N] [--lookups=N] [--journaled=N] [--scaling] "
                 "[--tsfx-records=N] [--sizes=N,N,...] [--rounds=N] [--no-peers] [--no-tsfx]\n");
    return 2;
  }
  // A disagreement of the stores ends the run: its figures mean nothing.
  if (!CompareKeys(options)) return 1;
  if (options.journaled > 0 && !CompareJournaled(options)) return 1;
  if (options.scaling && !CompareScaling(options)) return 1;
  if (options.tsfx) CompareProgram(options);
  return 0;
}
