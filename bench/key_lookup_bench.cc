// Key lookup against two other embedded stores, as ratios from one run.
//
//   key_lookup_bench [keys] [heap MiB]      (defaults: 20000 keys, 4 MiB)
//
// Loads the same random 30-byte keys (record number = position + 1) into a
// unique key section of ours, a SQLite table WITHOUT ROWID (key BLOB PRIMARY
// KEY, record INTEGER) and an LMDB database, all in files of a scratch
// directory. Then measures, for each store, one point lookup of every key in
// a random order (ours: FindKey) and one full ordered scan (ours: FirstKey
// and NextKey), and prints nanoseconds per key and our time as a multiple of
// each peer's. The ordered scans must return the same records in the same
// order (checked with a position-weighted checksum).
//
// Memory: our page pool gets the heap given (4 MiB is the program's own),
// SQLite a page cache of the same size. SQLite holds its file in exclusive
// locking mode, as our engine holds its files, so that a statement does not
// lock and validate its cache again. LMDB reads through its memory map,
// so it is served from the host's file cache, as large as it needs.
#include <lmdb.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/isam/isam.h"
#include "platform/dos/host_dos.h"
#include "platform/heap/bounded_heap.h"

namespace tsfx::engine {
namespace {

constexpr size_t kKeyLength = 30;
constexpr int32_t kReserve = 75000;

using Key = std::array<char, kKeyLength>;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "key_lookup_bench: %s\n", what.c_str());
  std::exit(1);
}

// Distinct random keys in a random order.
std::vector<Key> RandomKeys(size_t count) {
  std::mt19937_64 random(19870301);
  std::vector<Key> keys(count);
  for (Key& key : keys) {
    for (char& c : key) c = static_cast<char>(random() & 0xFF);
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::shuffle(keys.begin(), keys.end(), random);
  return keys;
}

class Stopwatch {
 public:
  Stopwatch() : start_(std::chrono::steady_clock::now()) {}
  double Seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

// What one store measured: seconds for the lookups and the scan, and the
// scan's checksum.
struct Result {
  double lookup = 0;
  double scan = 0;
  uint64_t lookup_sum = 0;
  uint64_t scan_sum = 0;
  size_t scanned = 0;
};

// The scan's checksum: records weighted by their position.
void AddToScan(Result& r, int64_t record) {
  ++r.scanned;
  r.scan_sum += static_cast<uint64_t>(record) * r.scanned;
}

Result RunOurs(const std::vector<Key>& keys, const std::vector<size_t>& order,
               uint32_t heap_bytes) {
  platform::HostDos dos;
  platform::BoundedHeap heap(heap_bytes);
  InitializeEngineUnit(&dos, &heap);
  StartEngine(false, kReserve, 0);
  if (!IsamSuccess) Die("StartEngine: " + std::to_string(IsamError));
  KeyLayoutTable layout{};
  layout[0] = {static_cast<uint8_t>(kKeyLength), false};
  CreateDatabase("BENCH", 64, 1, layout);
  IsamDatabase* db = nullptr;
  if (IsamSuccess) OpenDatabase(db, "BENCH", false, false, false, false);
  if (!IsamSuccess) Die("opening: " + std::to_string(IsamError));
  for (size_t i = 0; i < keys.size(); ++i) {
    InsertKey(db, 1, static_cast<int32_t>(i + 1), std::string(keys[i].data(), kKeyLength));
    if (!IsamSuccess) Die("InsertKey: " + std::to_string(IsamError));
  }
  FlushDatabase(db);

  Result r;
  std::vector<int32_t> records;
  Stopwatch lookups;
  for (size_t i : order) {
    FindKey(db, 1, std::string(keys[i].data(), kKeyLength), records);
    if (!IsamSuccess || records.size() != 1) Die("FindKey: " + std::to_string(IsamError));
    r.lookup_sum += static_cast<uint64_t>(records[0]);
  }
  r.lookup = lookups.Seconds();

  KeyCursor cursor(1);
  Stopwatch scan;
  for (FirstKey(db, cursor); IsamSuccess; NextKey(db, cursor)) AddToScan(r, cursor.RecordNumber);
  r.scan = scan.Seconds();
  if (IsamError != kErrNoMoreKeys) Die("NextKey: " + std::to_string(IsamError));

  CloseDatabase(db);
  ShutdownEngineUnit();
  return r;
}

void SqliteOk(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    Die(std::string("sqlite ") + what + ": " + sqlite3_errmsg(db));
  }
}

Result RunSqlite(const std::vector<Key>& keys, const std::vector<size_t>& order,
                 uint32_t heap_bytes) {
  sqlite3* db = nullptr;
  SqliteOk(sqlite3_open("bench.sqlite", &db), db, "open");
  const std::string cache = "PRAGMA cache_size = -" + std::to_string(heap_bytes / 1024);
  for (const std::string& sql :
       {cache, std::string("PRAGMA locking_mode = EXCLUSIVE"),
        std::string("PRAGMA journal_mode = OFF"), std::string("PRAGMA synchronous = OFF"),
        std::string("CREATE TABLE t (k BLOB PRIMARY KEY, r INTEGER) WITHOUT ROWID"),
        std::string("BEGIN")}) {
    SqliteOk(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), db, sql.c_str());
  }
  sqlite3_stmt* insert = nullptr;
  SqliteOk(sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?)", -1, &insert, nullptr), db,
           "prepare");
  for (size_t i = 0; i < keys.size(); ++i) {
    sqlite3_bind_blob(insert, 1, keys[i].data(), kKeyLength, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 2, static_cast<sqlite3_int64>(i + 1));
    SqliteOk(sqlite3_step(insert), db, "insert");
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  SqliteOk(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");

  Result r;
  sqlite3_stmt* find = nullptr;
  SqliteOk(sqlite3_prepare_v2(db, "SELECT r FROM t WHERE k = ?", -1, &find, nullptr), db,
           "prepare");
  Stopwatch lookups;
  for (size_t i : order) {
    sqlite3_bind_blob(find, 1, keys[i].data(), kKeyLength, SQLITE_STATIC);
    if (sqlite3_step(find) != SQLITE_ROW) Die("sqlite: key not found");
    r.lookup_sum += static_cast<uint64_t>(sqlite3_column_int64(find, 0));
    sqlite3_reset(find);
  }
  r.lookup = lookups.Seconds();
  sqlite3_finalize(find);

  sqlite3_stmt* all = nullptr;
  SqliteOk(sqlite3_prepare_v2(db, "SELECT r FROM t ORDER BY k", -1, &all, nullptr), db, "prepare");
  Stopwatch scan;
  while (sqlite3_step(all) == SQLITE_ROW) AddToScan(r, sqlite3_column_int64(all, 0));
  r.scan = scan.Seconds();
  sqlite3_finalize(all);
  sqlite3_close(db);
  return r;
}

void LmdbOk(int rc, const char* what) {
  if (rc != MDB_SUCCESS) Die(std::string("lmdb ") + what + ": " + mdb_strerror(rc));
}

Result RunLmdb(const std::vector<Key>& keys, const std::vector<size_t>& order) {
  std::filesystem::create_directory("lmdb");
  MDB_env* env = nullptr;
  LmdbOk(mdb_env_create(&env), "create");
  LmdbOk(mdb_env_set_mapsize(env, size_t{4} << 30), "mapsize");
  LmdbOk(mdb_env_open(env, "lmdb", MDB_NOSYNC, 0644), "open");
  MDB_txn* txn = nullptr;
  MDB_dbi dbi = 0;
  LmdbOk(mdb_txn_begin(env, nullptr, 0, &txn), "begin");
  LmdbOk(mdb_dbi_open(txn, nullptr, 0, &dbi), "dbi");
  for (size_t i = 0; i < keys.size(); ++i) {
    int64_t record = static_cast<int64_t>(i + 1);
    MDB_val key{kKeyLength, const_cast<char*>(keys[i].data())};
    MDB_val value{sizeof record, &record};
    LmdbOk(mdb_put(txn, dbi, &key, &value, 0), "put");
  }
  LmdbOk(mdb_txn_commit(txn), "commit");

  Result r;
  LmdbOk(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), "begin");
  Stopwatch lookups;
  for (size_t i : order) {
    MDB_val key{kKeyLength, const_cast<char*>(keys[i].data())};
    MDB_val value;
    LmdbOk(mdb_get(txn, dbi, &key, &value), "get");
    int64_t record = 0;
    std::memcpy(&record, value.mv_data, sizeof record);
    r.lookup_sum += static_cast<uint64_t>(record);
  }
  r.lookup = lookups.Seconds();

  MDB_cursor* cursor = nullptr;
  LmdbOk(mdb_cursor_open(txn, dbi, &cursor), "cursor");
  MDB_val key;
  MDB_val value;
  Stopwatch scan;
  for (int rc = mdb_cursor_get(cursor, &key, &value, MDB_FIRST); rc == MDB_SUCCESS;
       rc = mdb_cursor_get(cursor, &key, &value, MDB_NEXT)) {
    int64_t record = 0;
    std::memcpy(&record, value.mv_data, sizeof record);
    AddToScan(r, record);
  }
  r.scan = scan.Seconds();
  mdb_cursor_close(cursor);
  mdb_txn_abort(txn);
  mdb_env_close(env);
  return r;
}

// A scratch directory as the current directory while it lives.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    char templ[] = "/tmp/tsfx-lookup-bench-XXXXXX";
    if (mkdtemp(templ) == nullptr) Die("mkdtemp");
    path_ = templ;
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(path_);
  }
  ~ScratchDirectory() {
    std::filesystem::current_path(previous_);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

 private:
  std::filesystem::path path_;
  std::filesystem::path previous_;
};

int Main(int argc, char** argv) {
  const size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
  const uint32_t heap_mib =
      argc > 2 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 4;
  if (count == 0 || count > INT32_MAX || heap_mib == 0 || heap_mib > 2048) {
    Die("usage: key_lookup_bench [keys] [heap MiB]");
  }
  const uint32_t heap_bytes = heap_mib << 20;
  const std::vector<Key> keys = RandomKeys(count);
  std::vector<size_t> order(keys.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937_64(4711));

  const ScratchDirectory scratch;
  const Result ours = RunOurs(keys, order, heap_bytes);
  const Result sqlite = RunSqlite(keys, order, heap_bytes);
  const Result lmdb = RunLmdb(keys, order);
  for (const Result* peer : {&sqlite, &lmdb}) {
    if (peer->lookup_sum != ours.lookup_sum || peer->scan_sum != ours.scan_sum ||
        peer->scanned != keys.size() || ours.scanned != keys.size()) {
      Die("the stores disagree");
    }
  }

  const double n = static_cast<double>(keys.size());
  std::printf("%zu keys of %zu bytes, %u MiB heap (our pool) and SQLite cache\n", keys.size(),
              kKeyLength, heap_mib);
  std::printf("%-14s %10s %10s %10s %12s %12s\n", "ns per key", "tsfx", "sqlite", "lmdb",
              "tsfx/sqlite", "tsfx/lmdb");
  const auto row = [n](const char* name, double a, double b, double c) {
    std::printf("%-14s %10.1f %10.1f %10.1f %12.2f %12.2f\n", name, a / n * 1e9, b / n * 1e9,
                c / n * 1e9, a / b, a / c);
  };
  row("point lookup", ours.lookup, sqlite.lookup, lmdb.lookup);
  row("ordered scan", ours.scan, sqlite.scan, lmdb.scan);
  return 0;
}

}  // namespace
}  // namespace tsfx::engine

int main(int argc, char** argv) { return tsfx::engine::Main(argc, argv); }
