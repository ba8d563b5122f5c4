// Key insertion throughput and page fill of the B-tree.
//
// Inserts random 30-byte keys (duplicates allowed, record number = position)
// into one key section of a database on the host file system. With a 64 MiB
// heap the pool holds the whole tree; with 4 MiB (the program's heap) pages
// are written back and read again. The pool searches its ring linearly, so a
// large pool costs time on every fetch. Reports keys per second, the pages
// the tree uses and their average fill (items / 62 per page).
//
// The engine has no switch for its sibling shift, so the fill without it is
// measured on an in-memory model of the same tree: the model applies the
// engine's rules (split 31 / up item / 31; with the shift, the full page first
// shares with its right sibling, or its left one when it is the last child,
// the left page taking (sibling count + 64) / 2 items) and is run twice, with
// and without the shift. With the shift it must arrive at the engine's page
// count, which checks the model.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/btree/tree_check.h"
#include "engine/isam/isam.h"
#include "platform/dos/host_dos.h"
#include "platform/heap/bounded_heap.h"

namespace tsfx::engine {
namespace {

constexpr int kKeyLength = 30;
constexpr int kItemsPerPage = 62;
constexpr int32_t kReserve = 75000;

using Key = std::array<char, kKeyLength>;

std::vector<Key> RandomKeys(int64_t count) {
  std::mt19937_64 random(19870301);
  std::vector<Key> keys(static_cast<size_t>(count));
  for (Key& key : keys) {
    for (char& c : key) c = static_cast<char>(random() & 0xFF);
  }
  return keys;
}

// A scratch directory as the current directory, a started engine and an open
// one-key database.
class BenchDatabase {
 public:
  explicit BenchDatabase(uint32_t heap_size) {
    char templ[] = "/tmp/tsfx-bench-XXXXXX";
    if (mkdtemp(templ) == nullptr) std::abort();
    path_ = templ;
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(path_);
    heap_ = std::make_unique<platform::BoundedHeap>(heap_size);
    InitializeEngineUnit(&dos_, heap_.get());
    buffers_ = StartEngine(false, kReserve, 0);
    KeyLayoutTable layout{};
    layout[0] = {kKeyLength, true};
    if (IsamSuccess) CreateDatabase("BENCH", 64, 1, layout);
    if (IsamSuccess) OpenDatabase(db_, "BENCH", false, false, false, false);
  }
  ~BenchDatabase() {
    if (db_ != nullptr) CloseDatabase(db_);
    ShutdownEngineUnit();
    heap_.reset();
    std::filesystem::current_path(previous_);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  IsamDatabase* db() { return db_; }
  int32_t buffers() const { return buffers_; }

 private:
  std::filesystem::path path_;
  std::filesystem::path previous_;
  platform::HostDos dos_;
  std::unique_ptr<platform::BoundedHeap> heap_;
  int32_t buffers_ = 0;
  IsamDatabase* db_ = nullptr;
};

// The in-memory model of the tree: items are key indices (record = index + 1).
class ModelTree {
 public:
  ModelTree(const std::vector<Key>& keys, bool shift) : keys_(keys), shift_(shift) {}

  void Insert(uint32_t item) {
    if (root_ < 0) {
      root_ = NewNode();
      nodes_[static_cast<size_t>(root_)].items.push_back(item);
      return;
    }
    InsertBelow(root_, item);
    if (Node(root_).items.size() > kItemsPerPage) {
      const int old_root = root_;
      root_ = NewNode();
      Node(root_).children.push_back(old_root);
      Split(root_, 0);
    }
  }

  int64_t pages() const { return static_cast<int64_t>(nodes_.size()); }

 private:
  struct TreeNode {
    std::vector<uint32_t> items;
    std::vector<int> children;  // empty in a leaf
  };

  TreeNode& Node(int n) { return nodes_[static_cast<size_t>(n)]; }
  int NewNode() {
    nodes_.emplace_back();
    return static_cast<int>(nodes_.size()) - 1;
  }

  bool Less(uint32_t a, uint32_t b) const {
    const int c = std::memcmp(keys_[a].data(), keys_[b].data(), kKeyLength);
    return c != 0 ? c < 0 : a < b;
  }

  // Inserts below node n; a child left with 63 items is dealt with here.
  void InsertBelow(int n, uint32_t item) {
    TreeNode& node = Node(n);
    size_t position = 0;
    while (position < node.items.size() && Less(node.items[position], item)) ++position;
    if (node.children.empty()) {
      node.items.insert(node.items.begin() + static_cast<std::ptrdiff_t>(position), item);
      return;
    }
    const int child = node.children[position];
    InsertBelow(child, item);
    if (Node(child).items.size() <= kItemsPerPage) return;
    if (shift_ && Shift(n, static_cast<int>(position))) return;
    Split(n, static_cast<int>(position));
  }

  bool Shift(int parent, int position) {
    TreeNode& p = Node(parent);
    const bool right = position < static_cast<int>(p.items.size());
    const int left_position = right ? position : position - 1;
    const int sibling = p.children[static_cast<size_t>(right ? position + 1 : position - 1)];
    const size_t sibling_count = Node(sibling).items.size();
    if (sibling_count >= kItemsPerPage) return false;
    TreeNode& left = Node(p.children[static_cast<size_t>(left_position)]);
    TreeNode& right_node = Node(p.children[static_cast<size_t>(left_position + 1)]);
    std::vector<uint32_t> items = left.items;
    items.push_back(p.items[static_cast<size_t>(left_position)]);
    items.insert(items.end(), right_node.items.begin(), right_node.items.end());
    std::vector<int> children = left.children;
    children.insert(children.end(), right_node.children.begin(), right_node.children.end());
    const size_t left_count = (sibling_count + 64) / 2;
    left.items.assign(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(left_count));
    p.items[static_cast<size_t>(left_position)] = items[left_count];
    right_node.items.assign(items.begin() + static_cast<std::ptrdiff_t>(left_count) + 1,
                            items.end());
    if (!children.empty()) {
      left.children.assign(children.begin(),
                           children.begin() + static_cast<std::ptrdiff_t>(left_count) + 1);
      right_node.children.assign(children.begin() + static_cast<std::ptrdiff_t>(left_count) + 1,
                                 children.end());
    }
    return true;
  }

  // Splits the parent's child at position (63 items) 31 / up item / 31.
  void Split(int parent, int position) {
    const int child = Node(parent).children[static_cast<size_t>(position)];
    const int fresh = NewNode();
    TreeNode& c = Node(child);
    TreeNode& f = Node(fresh);
    const uint32_t up = c.items[31];
    f.items.assign(c.items.begin() + 32, c.items.end());
    c.items.resize(31);
    if (!c.children.empty()) {
      f.children.assign(c.children.begin() + 32, c.children.end());
      c.children.resize(32);
    }
    TreeNode& p = Node(parent);
    p.items.insert(p.items.begin() + position, up);
    p.children.insert(p.children.begin() + position + 1, fresh);
  }

  const std::vector<Key>& keys_;
  bool shift_;
  std::vector<TreeNode> nodes_;
  int root_ = -1;
};

double Fill(int64_t items, int64_t pages) {
  return pages == 0 ? 0.0
                    : static_cast<double>(items) / (static_cast<double>(pages) * kItemsPerPage);
}

void BM_InsertRandomKeys(benchmark::State& state) {
  const int64_t count = state.range(0);
  const auto heap_size = static_cast<uint32_t>(state.range(1)) << 20;
  const std::vector<Key> keys = RandomKeys(count);
  int64_t pages = 0;
  int64_t stored = 0;
  int32_t buffers = 0;
  bool checked = false;
  for (auto _ : state) {
    state.PauseTiming();
    auto bench = std::make_unique<BenchDatabase>(heap_size);
    if (bench->db() == nullptr) {
      state.SkipWithError("engine start, create or open failed");
      return;
    }
    buffers = bench->buffers();
    state.ResumeTiming();
    for (int64_t i = 0; i < count; ++i) {
      const Key& key = keys[static_cast<size_t>(i)];
      InsertKey(bench->db(), 1, static_cast<int32_t>(i + 1), std::string(key.data(), key.size()));
      if (!IsamSuccess) {
        state.SkipWithError(("InsertKey failed with " + std::to_string(IsamError)).c_str());
        return;
      }
    }
    state.PauseTiming();
    stored = StoredKeyCount(bench->db(), 1);
    const TreeCheckResult check = CheckKeySection(*bench->db(), 1);
    pages = check.pages;  // every page in use, the checker having found none outside the tree
    checked = check.ok && static_cast<int64_t>(check.items.size()) == count;
    bench.reset();
    state.ResumeTiming();
  }
  if (!checked) state.SkipWithError("the tree checker found a problem");

  ModelTree with_shift(keys, true);
  ModelTree plain(keys, false);
  for (int64_t i = 0; i < count; ++i) {
    with_shift.Insert(static_cast<uint32_t>(i));
    plain.Insert(static_cast<uint32_t>(i));
  }
  state.counters["keys_per_s"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["pool_buffers"] = static_cast<double>(buffers);
  state.counters["pages"] = static_cast<double>(pages);
  state.counters["fill"] = Fill(stored, pages);
  state.counters["model_pages"] = static_cast<double>(with_shift.pages());
  state.counters["plain_split_pages"] = static_cast<double>(plain.pages());
  state.counters["plain_split_fill"] = Fill(count, plain.pages());
}

BENCHMARK(BM_InsertRandomKeys)
    ->ArgNames({"keys", "heap_mib"})
    ->Args({200'000, 64})
    ->Args({200'000, 4})
    ->Args({1'000'000, 64})
    ->Args({1'000'000, 4})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tsfx::engine

BENCHMARK_MAIN();
