/*
 * Runs the key lookups and cursor steps on a real database with five sections and compares what
 * they give with std::set models of the stored pairs. The fixture creates and opens the database,
 * its Insert and Remove change the engine first and the model after, and the tests then walk,
 * search or count and compare. Success and failure come through the engine's global status, so it
 * has to be checked before another engine call replaces it. Later groups change the tree between
 * two steps of a cursor, damage pages on disk, make reads fail and pass key numbers outside the
 * sections.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/btree/tree_check.h"
#include "engine/core/status.h"
#include "engine/data/database.h"
#include "engine/isam/isam.h"
#include "engine/pager/page.h"
#include "engine/pager/page_pool.h"
#include "platform/dos/dos_services.h"
#include "testing/database_fixture.h"
#include "testing/engine_test_support.h"

namespace tsfx::engine {
namespace {

using testing::EngineTest;
using Pair = std::pair<std::string, int32_t>;

// The host's key lengths; sections 1, 3 and 5 allow duplicates.
constexpr uint8_t kLengths[] = {30, 15, 8, 20, 30};
constexpr bool kDuplicates[] = {true, false, true, false, true};
constexpr int16_t kDup8 = 3;  // duplicates, KeyLength 8: 62-item pages of short keys
constexpr int16_t kUnique15 = 2;

// The four padded digits make byte order agree with number order up to 9999, so k0199 sorts before
// k0200 and tests can work out neighbours by arithmetic. The text is five characters and a
// terminator, which fits the buffer and the shortest section, of 8.
std::string KeyName(int i) {
  char text[8];
  std::snprintf(text, sizeof text, "k%04d", i);
  return text;
}

// Holds one open database and, for each key number, the set of pairs it should contain. Tests that
// change keys without Insert or Remove leave the model behind and must not compare with it
// afterwards.
class KeyLookupTest : public EngineTest {
 protected:
  // The reserve is handed on so that a derived fixture can start the engine with another one, as
  // SixBufferLookupTest does.
  explicit KeyLookupTest(int32_t reserve = testing::kDefaultReserve)
      : EngineTest(testing::kDefaultHeapSize, reserve) {}

  // The layout is indexed from 0 while key numbers start at 1, so layout[2], with length 8 and
  // duplicates allowed, describes key number 3, which is kDup8.
  void SetUp() override {
    EngineTest::SetUp();
    KeyLayoutTable layout{};
    for (size_t k = 0; k < 5; ++k) layout[k] = {kLengths[k], kDuplicates[k]};
    CreateDatabase("LOOK", 221, 5, layout);
    ASSERT_ISAM_OK();
    Open(false);
  }
  // db_ is still null when SetUp stopped before the open. The database is closed first, while what
  // the base fixture set up is still there.
  void TearDown() override {
    if (db_ != nullptr) CloseDatabase(db_);
    EngineTest::TearDown();
  }

  void Open(bool read_only) {
    OpenDatabase(db_, "LOOK", read_only, false, false, false);
    ASSERT_ISAM_OK();
  }
  // Anything taken from the old handle, such as a section reference or a page pointer, must not be
  // used after this. Tests work out what they need from those beforehand.
  void Reopen(bool read_only = false) {
    CloseDatabase(db_);
    ASSERT_ISAM_OK();
    Open(read_only);
  }

  // The assertion returns before the model is touched, so a pair the engine refused never gets
  // into it. The key is cut to 30 bytes in the model because the engine stores it cut. A fatal
  // failure leaves only this helper, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void Insert(int16_t key, const std::string& text, int32_t record) {
    InsertKey(db_, key, record, text);
    ASSERT_ISAM_OK() << text << " " << record;
    model_[key].insert({text.substr(0, 30), record});
  }
  // The model erases the text as given, without cutting it, so the key passed here must be at most
  // 30 bytes long to match what Insert recorded.
  void Remove(int16_t key, const std::string& text, int32_t record) {
    RemoveKey(db_, key, record, text);
    ASSERT_ISAM_OK() << text << " " << record;
    model_[key].erase({text, record});
  }
  // KeyName(i) with record i + 1 for i in [first, last).
  void InsertNamed(int16_t key, int first, int last) {
    for (int i = first; i < last; ++i) ASSERT_NO_FATAL_FAILURE(Insert(key, KeyName(i), i + 1));
  }

  std::vector<int32_t> Find(int16_t key, const std::string& text) {
    // The -1 is there to be cleared: a lookup that left its output alone would show up in the
    // comparison, even where the expected answer is an empty list.
    std::vector<int32_t> records{-1};
    FindKey(db_, key, text, records);
    return records;
  }

  // Every pair from the first on (forward) or from the last back, until
  // kErrNoMoreKeys.
  std::vector<Pair> Walk(int16_t key, bool forward) {
    KeyCursor cursor(key);
    std::vector<Pair> pairs;
    forward ? FirstKey(db_, cursor) : LastKey(db_, cursor);
    // Any failure ends this loop, not only the end of the keys, so the error and the final
    // position are checked after it. Without that, a walk broken off by an error would look like a
    // short section.
    while (IsamSuccess) {
      pairs.emplace_back(cursor.Key, cursor.RecordNumber);
      forward ? NextKey(db_, cursor) : PreviousKey(db_, cursor);
    }
    EXPECT_EQ(IsamError, kErrNoMoreKeys);
    EXPECT_EQ(cursor.Position, forward ? CursorPosition::kAfterLast : CursorPosition::kBeforeFirst);
    return pairs;
  }

  // The order of std::set<Pair> is the order expected of the engine: key bytes compared as
  // unsigned, a shorter key before its extensions, then the record number as a signed value.
  std::vector<Pair> Model(int16_t key) { return {model_[key].begin(), model_[key].end()}; }
  std::vector<Pair> ModelReversed(int16_t key) {
    return {model_[key].rbegin(), model_[key].rend()};
  }

  static Pair At(const KeyCursor& cursor) { return {cursor.Key, cursor.RecordNumber}; }

  IsamDatabase* db_ = nullptr;
  // Indexed by key number from 1 to 5, so entry 0 stays empty.
  std::set<Pair> model_[6];
};

// With nothing to find, the position shows which way the search ran: FirstKey and FindKeyAtOrAfter
// end at kAfterLast, LastKey at kBeforeFirst. One cursor is used throughout, so each call has to
// change the position the one before it left.
TEST_F(KeyLookupTest, EmptySectionHoldsNothing) {
  EXPECT_EQ(Find(kDup8, "abc"), std::vector<int32_t>{});
  EXPECT_ISAM_ERROR(kErrKeyNotFound);
  KeyCursor cursor(kDup8);
  FirstKey(db_, cursor);
  EXPECT_ISAM_ERROR(kErrNoMoreKeys);
  EXPECT_EQ(cursor.Position, CursorPosition::kAfterLast);
  LastKey(db_, cursor);
  EXPECT_ISAM_ERROR(kErrNoMoreKeys);
  EXPECT_EQ(cursor.Position, CursorPosition::kBeforeFirst);
  FindKeyAtOrAfter(db_, cursor, "");
  EXPECT_ISAM_ERROR(kErrNoMoreKeys);
  EXPECT_EQ(cursor.Position, CursorPosition::kAfterLast);
}

// Two levels of 62-item pages hold at most 62 pairs in the root and 63 times 62 in the leaves,
// 3968 together, so 8000 pairs need a third level. The walks must then climb and descend through
// inner pages, whose items are pairs too.
TEST_F(KeyLookupTest, WalksEveryLevelInBothDirections) {
  ASSERT_NO_FATAL_FAILURE(InsertNamed(kDup8, 0, 8000));
  ASSERT_GE(CheckKeySection(*db_, kDup8).depth, 3);
  EXPECT_EQ(Walk(kDup8, true), Model(kDup8));
  EXPECT_EQ(Walk(kDup8, false), ModelReversed(kDup8));
}

// Running off an end is an error but not a dead end. The cursor remembers which end it passed, and
// a step in the other direction seeks the first or the last pair.
TEST_F(KeyLookupTest, KeysBeforeTheFirstAndAfterTheLast) {
  ASSERT_NO_FATAL_FAILURE(InsertNamed(kDup8, 0, 200));
  KeyCursor cursor(kDup8);
  FindKeyAtOrAfter(db_, cursor, "a");
  ASSERT_ISAM_OK();
  EXPECT_EQ(At(cursor), Pair("k0000", 1));
  PreviousKey(db_, cursor);
  EXPECT_ISAM_ERROR(kErrNoMoreKeys);
  EXPECT_EQ(cursor.Position, CursorPosition::kBeforeFirst);
  NextKey(db_, cursor);
  ASSERT_ISAM_OK();
  EXPECT_EQ(At(cursor), Pair("k0000", 1));

  FindKeyAtOrAfter(db_, cursor, "z");
  EXPECT_ISAM_ERROR(kErrNoMoreKeys);
  EXPECT_EQ(cursor.Position, CursorPosition::kAfterLast);
  // From kAfterLast this step seeks nothing and lands at the same end again, so the PreviousKey
  // after it still finds the last pair, k0199 with record 200.
  NextKey(db_, cursor);
  EXPECT_ISAM_ERROR(kErrNoMoreKeys);
  PreviousKey(db_, cursor);
  ASSERT_ISAM_OK();
  EXPECT_EQ(At(cursor), Pair("k0199", 200));
  EXPECT_EQ(Find(kDup8, "a"), std::vector<int32_t>{});
  EXPECT_ISAM_ERROR(kErrKeyNotFound);
  EXPECT_EQ(Find(kDup8, "z"), std::vector<int32_t>{});
  EXPECT_ISAM_ERROR(kErrKeyNotFound);
}

// An item of an inner page is itself a stored pair, not a copy of one in a leaf. 300 pairs
// overflow one page, so the root has children, and its first item must be found there and be
// passed in its right place between the leaves on either side.
TEST_F(KeyLookupTest, KeyEqualToASeparatorOfTheRoot) {
  ASSERT_NO_FATAL_FAILURE(InsertNamed(kDup8, 0, 300));
  const PageBuffer* root = FetchPage(*db_, db_->Section(kDup8).RootPage, kDup8);
  ASSERT_NE(root, nullptr);
  ASSERT_NE(root->LeftChild(), 0);
  // The key is copied out of the page buffer, since the lookups below go through the same pool.
  const Pair separator(std::string(root->Item(1).Key()), root->Item(1).RecordNumber());
  const auto it = model_[kDup8].find(separator);
  ASSERT_NE(it, model_[kDup8].end());

  EXPECT_EQ(Find(kDup8, separator.first), std::vector<int32_t>{separator.second});
  KeyCursor cursor(kDup8);
  FindKeyAtOrAfter(db_, cursor, separator.first);
  ASSERT_ISAM_OK();
  EXPECT_EQ(At(cursor), separator);
  NextKey(db_, cursor);
  ASSERT_ISAM_OK();
  EXPECT_EQ(At(cursor), *std::next(it));
  // The first step back returns from the following pair to the separator, the second goes on to
  // the pair before it.
  PreviousKey(db_, cursor);
  PreviousKey(db_, cursor);
  ASSERT_ISAM_OK();
  EXPECT_EQ(At(cursor), *std::prev(it));
}

// The 300 records of one key exceed the 62 items of a page, so the run spreads over several. They
// go in shuffled, with a fixed seed, and must come back in ascending order. The keys dun and duq
// lie directly on either side, so a search that overran the run would pick up their records as
// well.
TEST_F(KeyLookupTest, RunOfDuplicatesOverSeveralLeaves) {
  std::vector<int32_t> records(300);
  for (size_t i = 0; i < records.size(); ++i) records[i] = static_cast<int32_t>(i * 7 + 1);
  std::vector<int32_t> shuffled = records;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  for (int32_t r : shuffled) {
    ASSERT_NO_FATAL_FAILURE(Insert(kDup8, "dup", r));
    ASSERT_NO_FATAL_FAILURE(Insert(kDup8, "dun", r));
    ASSERT_NO_FATAL_FAILURE(Insert(kDup8, "duq", r));
  }
  ASSERT_GE(CheckKeySection(*db_, kDup8).depth, 2);
  EXPECT_EQ(Find(kDup8, "dup"), records);
  EXPECT_ISAM_OK();
  KeyCursor cursor(kDup8);
  FindKeyAtOrAfter(db_, cursor, "dup");
  ASSERT_ISAM_OK();
  EXPECT_EQ(At(cursor), Pair("dup", 1));
  // The step back leaves the run at its first pair and must land on the highest record of the key
  // before it, 299 * 7 + 1 = 2094.
  PreviousKey(db_, cursor);
  EXPECT_EQ(At(cursor), Pair("dun", records.back()));
}

TEST_F(KeyLookupTest, PrefixSearch) {
  ASSERT_NO_FATAL_FAILURE(InsertNamed(kUnique15, 0, 500));
  KeyCursor cursor(kUnique15);
  std::vector<std::string> found;
  // A prefix search is a seek to the prefix followed by steps while the key still starts with it.
  // Of k0000 to k0499 it gathers the hundred from k0200 to k0299 and stops on k0300. That last
  // step succeeded, so the status after the loop must be good; an error would mean the loop ended
  // for another reason.
  for (FindKeyAtOrAfter(db_, cursor, "k02"); IsamSuccess && cursor.Key.starts_with("k02");
       NextKey(db_, cursor)) {
    found.push_back(cursor.Key);
  }
  ASSERT_ISAM_OK();
  ASSERT_EQ(found.size(), 100u);
  EXPECT_EQ(found.front(), "k0200");
  EXPECT_EQ(found.back(), "k0299");
}

// The cursor continues from its pair, however the tree changed around it.
TEST_F(KeyLookupTest, CursorContinuesFromItsPairAfterChanges) {
  ASSERT_NO_FATAL_FAILURE(InsertNamed(kDup8, 0, 400));
  KeyCursor cursor(kDup8);
  FindKeyAtOrAfter(db_, cursor, KeyName(200));
  ASSERT_ISAM_OK();

  // Its own pair removed: both directions continue from where it stood.
  ASSERT_NO_FATAL_FAILURE(Remove(kDup8, KeyName(200), 201));
  // The removal moved the pool's change count, so the kept walk is not taken up. The step seeks
  // the first pair above k0200 with record 201, and that pair need not be stored any more for the
  // seek to work.
  NextKey(db_, cursor);
  ASSERT_ISAM_OK();
  EXPECT_EQ(At(cursor), Pair(KeyName(201), 202));
  ASSERT_NO_FATAL_FAILURE(Remove(kDup8, KeyName(201), 202));
  // k0200 was removed earlier and k0201 just now, so the nearest pair below is k0199 with record
  // 200.
  PreviousKey(db_, cursor);
  ASSERT_ISAM_OK();
  EXPECT_EQ(At(cursor), Pair(KeyName(199), 200));

  // A duplicate of its key with a higher record number comes next; pages
  // split and merge meanwhile.
  ASSERT_NO_FATAL_FAILURE(InsertNamed(kDup8, 400, 1000));
  for (int i = 0; i < 150; ++i) ASSERT_NO_FATAL_FAILURE(Remove(kDup8, KeyName(i), i + 1));
  ASSERT_NO_FATAL_FAILURE(Insert(kDup8, KeyName(199), 5000));
  // The cursor stands on k0199 with record 200. The same key with record 5000 sorts after that and
  // before k0200, so it comes first; the next step then skips the removed k0200 and k0201.
  NextKey(db_, cursor);
  ASSERT_ISAM_OK();
  EXPECT_EQ(At(cursor), Pair(KeyName(199), 5000));
  NextKey(db_, cursor);
  EXPECT_EQ(At(cursor), Pair(KeyName(202), 203));

  // Everything removed: nothing in either direction.
  for (const Pair& p : Model(kDup8)) ASSERT_NO_FATAL_FAILURE(Remove(kDup8, p.first, p.second));
  // The cursor still holds k0202 with record 203, although the section is empty. The step forward
  // finds nothing and moves it to kAfterLast, from where the step back looks for a last pair and
  // finds none either.
  NextKey(db_, cursor);
  EXPECT_ISAM_ERROR(kErrNoMoreKeys);
  PreviousKey(db_, cursor);
  EXPECT_ISAM_ERROR(kErrNoMoreKeys);
}

// Several cursors at once, on one section and on others.
TEST_F(KeyLookupTest, CursorsAreIndependent) {
  ASSERT_NO_FATAL_FAILURE(InsertNamed(kDup8, 0, 100));
  ASSERT_NO_FATAL_FAILURE(InsertNamed(kUnique15, 50, 150));
  KeyCursor up(kDup8);
  KeyCursor down(kDup8);
  KeyCursor other(kUnique15);
  FirstKey(db_, up);
  LastKey(db_, down);
  FirstKey(db_, other);
  // The steps take turns, so a walk shared between cursors would show. Ten steps lead up from
  // k0000 to k0010, down from k0099 to k0089, and other from k0050 to k0060, with record numbers
  // one above the number in the key.
  for (int i = 0; i < 10; ++i) {
    NextKey(db_, up);
    PreviousKey(db_, down);
    NextKey(db_, other);
  }
  ASSERT_ISAM_OK();
  EXPECT_EQ(At(up), Pair(KeyName(10), 11));
  EXPECT_EQ(At(down), Pair(KeyName(89), 90));
  EXPECT_EQ(At(other), Pair(KeyName(60), 61));
}

// The right order is \0, a, a\0b, a\x80, a\xff, \xe9. Compared as signed characters, \xe9 would
// come before a instead of last. Keys with a zero byte are built with an explicit length, because
// a plain literal would end at that byte.
TEST_F(KeyLookupTest, BytesAreUnsigned) {
  const std::vector<std::string> keys = {std::string("a\0b", 3), "a", "a\x80", "a\xff", "\xe9",
                                         std::string("\0", 1)};
  for (size_t i = 0; i < keys.size(); ++i) {
    ASSERT_NO_FATAL_FAILURE(Insert(kDup8, keys[i], static_cast<int32_t>(i + 1)));
  }
  EXPECT_EQ(Walk(kDup8, true), Model(kDup8));
  EXPECT_EQ(Model(kDup8).front().first, std::string("\0", 1));
  EXPECT_EQ(Model(kDup8).back().first, "\xe9");
  EXPECT_EQ(Find(kDup8, std::string("a\0b", 3)), std::vector<int32_t>{1});
  EXPECT_EQ(Find(kDup8, "a\xff"), std::vector<int32_t>{4});
}

// The key number picks the section's length from kLengths, and the length must be at least 1,
// since the test writes to the last byte of the key it seeks.
struct LengthCase {
  int16_t key;
  size_t length;  // of the key sought
  int16_t error;  // 0: found, cut to 30
};

class KeyLengthTest : public KeyLookupTest, public ::testing::WithParamInterface<LengthCase> {};

// The cut to 30 comes before the check against the section. In section 1, 31 bytes lose their
// final y and match the 30 stored. In section 4, 31 bytes are cut to 30, which is still over its
// 20, and are refused. A refusal comes before the walk, so the cursor keeps its starting position.
TEST_P(KeyLengthTest, CutsTo30ThenChecksTheSectionsLength) {
  const LengthCase c = GetParam();
  const std::string stored(std::min<size_t>(c.length, kLengths[c.key - 1]), 'x');
  ASSERT_NO_FATAL_FAILURE(Insert(c.key, stored, 9));
  std::string sought(c.length, 'x');
  sought.back() = 'y';  // lost when cut to 30
  // Up to 30 bytes nothing is cut, and a y at the end would make it a different key from the
  // stored one.
  if (c.length <= 30) sought.back() = 'x';
  std::vector<int32_t> records = Find(c.key, sought);
  KeyCursor cursor(c.key);
  FindKeyAtOrAfter(db_, cursor, sought);
  if (c.error != 0) {
    EXPECT_ISAM_ERROR(c.error);
    EXPECT_EQ(cursor.Position, CursorPosition::kBeforeFirst);
    EXPECT_EQ(records, std::vector<int32_t>{});
    return;
  }
  EXPECT_ISAM_OK();
  EXPECT_EQ(At(cursor), Pair(stored, 9));
  EXPECT_EQ(records, std::vector<int32_t>{9});
}

INSTANTIATE_TEST_SUITE_P(Lengths, KeyLengthTest,
                         ::testing::Values(LengthCase{1, 31, 0}, LengthCase{1, 30, 0},
                                           LengthCase{5, 40, 0}, LengthCase{2, 15, 0},
                                           LengthCase{2, 16, kErrKeyTooLong},
                                           LengthCase{3, 9, kErrKeyTooLong},
                                           LengthCase{4, 31, kErrKeyTooLong}));

// Lookups read through the pool and write nothing, so a database opened
// read-only can be searched.
TEST_F(KeyLookupTest, ReadsWriteNothingAndWorkReadOnly) {
  ASSERT_NO_FATAL_FAILURE(InsertNamed(kDup8, 0, 500));
  for (const bool read_only : {false, true}) {
    ASSERT_NO_FATAL_FAILURE(Reopen(read_only));
    // Cleared after the reopen, so that the log holds only what the lookups did and not the writes
    // and opens around them.
    dos().ClearLog();
    EXPECT_EQ(Walk(kDup8, true), Model(kDup8));
    EXPECT_EQ(Walk(kDup8, false), ModelReversed(kDup8));
    EXPECT_EQ(Find(kDup8, KeyName(77)), std::vector<int32_t>{78});
    KeyCursor cursor(kDup8);
    FindKeyAtOrAfter(db_, cursor, "k03");
    EXPECT_ISAM_OK();
    EXPECT_FALSE(db_->Modified);
    for (const platform::DosCall& call : dos().log()) {
      EXPECT_TRUE(call.service == platform::DosService::kRead ||
                  call.service == platform::DosService::kSeek)
          << platform::DosServiceName(call.service) << " " << call.path;
    }
  }
}

TEST_F(KeyLookupTest, GuardRefusesBadHandlesAndKeyNumbers) {
  std::vector<int32_t> records;
  FindKey(nullptr, 1, "a", records);
  EXPECT_ISAM_ERROR(kErrBadDatabaseHandle);
  for (const int16_t bad : {int16_t{0}, int16_t{6}, int16_t{-1}, int16_t{257}}) {
    FindKey(db_, bad, "a", records);
    EXPECT_ISAM_ERROR(kErrBadKeyNumber);
    // The constructor takes the bad number as it is. The step is what refuses it, before it
    // touches the position.
    KeyCursor cursor(bad);
    NextKey(db_, cursor);
    EXPECT_ISAM_ERROR(kErrBadKeyNumber);
    EXPECT_EQ(cursor.Position, CursorPosition::kBeforeFirst);
  }
}

// ---------------------------------------------------------------------------
// The walk a cursor keeps between its steps.

// What happens between two steps of a cursor that stands inside a leaf.
enum class Between {
  // Here the kept walk stays valid, so this case tests the steps along it, where the others test
  // its refusal or a change it must survive.
  kNothing,
  kInsertBesideItsPair,  // the same key, records just below and above
  kRemoveItsNeighbours,
  kRemoveItsOwnPair,
  kSplitItsLeaf,
  kMergeItsLeaf,
  kSplitLeavesBefore,  // its leaf unchanged, the pages above it changed
  kMergeLeavesBefore,
  kChangeAnotherSection,
  kRefusedDuplicate,
  kReopen,
  kRestartTheEngine,
  kCallerMovesIt,    // the caller sets Key and RecordNumber itself
  kAnotherDatabase,  // the next step is on another database
};

struct BetweenCase {
  // Becomes part of the test's name, so it must be unique and hold only characters that GoogleTest
  // allows there.
  const char* name;
  Between what;
};

// Makes one change between two steps of a cursor and keeps the model in line with it, so that the
// steps afterwards can be predicted from the model alone.
class KeptWalkTest : public KeyLookupTest, public ::testing::WithParamInterface<BetweenCase> {
 protected:
  // The pairs of the model around the cursor's pair, within `span` of it.
  std::vector<Pair> Around(const KeyCursor& cursor, int span) {
    const std::set<Pair>& model = model_[kDup8];
    auto it = model.lower_bound(At(cursor));
    // Goes back at most span pairs, then collects from there over 2 * span + 1 places, leaving out
    // the cursor's own pair. With span 1 that is one neighbour on each side. The result is a copy,
    // so the caller can remove those pairs from the model while looping over it.
    for (int i = 0; i < span && it != model.begin(); ++i) --it;
    std::vector<Pair> pairs;
    for (int i = 0; i < 2 * span + 1 && it != model.end(); ++i, ++it) {
      if (*it != At(cursor)) pairs.push_back(*it);
    }
    return pairs;
  }

  // The change, made through the engine and the model; db is the database
  // the next steps go to, model what it holds.
  void Change(Between what, KeyCursor& cursor, IsamDatabase*& db, std::set<Pair>*& model) {
    const Pair at = At(cursor);
    // db and model are passed by reference because some cases move the next steps to another
    // handle or another set of pairs. An assertion that fails here returns from this method only,
    // so the test wraps the call.
    switch (what) {
      case Between::kNothing:
        break;
      // On the forward pass the cursor stands on k1503 with record 1504, and the new pairs are the
      // same key with records -998496 and 1001504. They are its direct neighbours on both sides,
      // so a step from an outdated leaf position would miss them.
      case Between::kInsertBesideItsPair:
        ASSERT_NO_FATAL_FAILURE(Insert(kDup8, at.first, at.second - 1000000));
        ASSERT_NO_FATAL_FAILURE(Insert(kDup8, at.first, at.second + 1000000));
        break;
      case Between::kRemoveItsNeighbours:
        for (const Pair& p : Around(cursor, 1)) {
          ASSERT_NO_FATAL_FAILURE(Remove(kDup8, p.first, p.second));
        }
        break;
      case Between::kRemoveItsOwnPair:
        ASSERT_NO_FATAL_FAILURE(Remove(kDup8, at.first, at.second));
        break;
      case Between::kSplitItsLeaf:
        // The 80 new pairs surround the cursor's own, more than the 62 a page can hold, so its
        // leaf cannot take them all.
        for (int32_t r = 1; r <= 40; ++r) {
          ASSERT_NO_FATAL_FAILURE(Insert(kDup8, at.first, at.second - 2000000 + r));
          ASSERT_NO_FATAL_FAILURE(Insert(kDup8, at.first, at.second + 2000000 + r));
        }
        break;
      case Between::kMergeItsLeaf:
        // Takes up to 30 pairs on each side and leaves the cursor's own. From k1503, k1473 to
        // k1533 go apart from itself, and the next step forward must land on k1534.
        for (const Pair& p : Around(cursor, 30)) {
          ASSERT_NO_FATAL_FAILURE(Remove(kDup8, p.first, p.second));
        }
        break;
      case Between::kSplitLeavesBefore: {
        // The number is read back from the key after its leading k. A key 150 places below cannot
        // share a leaf of 62 items with the cursor's pair, and the 100 steps backward do not reach
        // it either.
        const int before = std::stoi(at.first.substr(1)) - 150;
        for (int32_t r = 1; r <= 200; ++r) {
          ASSERT_NO_FATAL_FAILURE(Insert(kDup8, KeyName(before), 3000000 + r));
        }
        break;
      }
      case Between::kMergeLeavesBefore: {
        // From k1503 this removes k1253 to k1402, from k1197 it removes k0947 to k1096. The
        // backward pass makes 100 steps from k1197 and so ends on k1097, right beside the gap.
        const int before = std::stoi(at.first.substr(1)) - 250;
        for (int i = before; i < before + 150; ++i) {
          ASSERT_NO_FATAL_FAILURE(Remove(kDup8, KeyName(i), i + 1));
        }
        break;
      }
      case Between::kChangeAnotherSection: {
        // Starts after the names already there, because the test runs this twice and the section
        // refuses a key it already has: first k0000 to k0199, then k0200 to k0399. The change
        // count covers the whole pool, so the kept walk is dropped although its own section did
        // not change.
        const auto first = static_cast<int>(model_[kUnique15].size());
        ASSERT_NO_FATAL_FAILURE(InsertNamed(kUnique15, first, first + 200));
        break;
      }
      case Between::kRefusedDuplicate:
        // Calls the engine directly, because Insert expects success. The section allows a key to
        // repeat, but not the same key with the same record number.
        InsertKey(db_, kDup8, at.second, at.first);
        ASSERT_EQ(IsamError, kErrDuplicateKey);
        break;
      case Between::kReopen:
        ASSERT_NO_FATAL_FAILURE(Reopen());
        // The steps must go to the new handle; the one they used was closed.
        db = db_;
        break;
      case Between::kRestartTheEngine:
        CloseDatabase(db_);
        ASSERT_ISAM_OK();
        StopEngine();
        ASSERT_ISAM_OK();
        StartEngine(false, testing::kDefaultReserve, 0);
        ASSERT_ISAM_OK();
        ASSERT_NO_FATAL_FAILURE(Open(false));
        db = db_;
        break;
      case Between::kCallerMovesIt:
        // Database, section and change count still match here, so only the comparison of the
        // leaf's item with the cursor's pair can tell that the walk is out of date. Going
        // backward, the 100 steps from k0100 end exactly on k0000.
        cursor.Key = KeyName(100);
        cursor.RecordNumber = 101;
        break;
      case Between::kAnotherDatabase: {
        KeyLayoutTable layout{};
        for (size_t k = 0; k < 5; ++k) layout[k] = {kLengths[k], kDuplicates[k]};
        CreateDatabase("OTHER", 221, 5, layout);
        ASSERT_ISAM_OK();
        OpenDatabase(other_, "OTHER", false, false, false, false);
        ASSERT_ISAM_OK();
        // Only multiples of 7 are stored, with records that differ from the first database. The
        // cursor carries over a pair this one does not hold: forward from k1503 the next is k1505
        // with record 51505. Backward from k1197 with record 1198 it is k1190, since k1197 here
        // has the higher record 51197.
        for (int i = 0; i < 3000; i += 7) {
          InsertKey(other_, kDup8, i + 50000, KeyName(i));
          ASSERT_ISAM_OK();
          other_model_.insert({KeyName(i), i + 50000});
        }
        db = other_;
        model = &other_model_;
        break;
      }
    }
  }

  void TearDown() override {
    // Reached with the second database open when an assertion stopped the test before its own
    // close.
    if (other_ != nullptr) CloseDatabase(other_);
    KeyLookupTest::TearDown();
  }

  IsamDatabase* other_ = nullptr;
  std::set<Pair> other_model_;
};

// The cursor must go on from its pair as the model says, whatever was done in between and whether
// or not the pair is still stored.
TEST_P(KeptWalkTest, StepsFromItsPairWhateverHappenedBetween) {
  ASSERT_NO_FATAL_FAILURE(InsertNamed(kDup8, 0, 3000));
  ASSERT_GE(CheckKeySection(*db_, kDup8).depth, 2);
  for (const bool forward : {true, false}) {
    SCOPED_TRACE(forward ? "forward" : "backward");
    IsamDatabase* db = db_;
    std::set<Pair>* model = &model_[kDup8];
    KeyCursor cursor(kDup8);
    // The backward pass starts at another place because the changes of the forward pass stay in
    // the tree. With 1200, kMergeLeavesBefore removes a range that does not overlap the one
    // already gone; starting at 1500 again, it would try to remove pairs twice.
    FindKeyAtOrAfter(db, cursor, KeyName(forward ? 1500 : 1200));
    ASSERT_ISAM_OK();
    // A few steps, so that the cursor keeps a walk that stepped.
    for (int i = 0; i < 3; ++i) forward ? NextKey(db, cursor) : PreviousKey(db, cursor);
    ASSERT_ISAM_OK();

    ASSERT_NO_FATAL_FAILURE(Change(GetParam().what, cursor, db, model));

    // A hundred steps are more than one leaf's 62 items, so the cursor also crosses into other
    // pages after the change.
    for (int step = 0; step < 100; ++step) {
      // The bounds need no stored pair to start from: upper_bound is the first one above the
      // cursor's, and the one before lower_bound is the last one below it.
      const auto next = model->upper_bound(At(cursor));
      const auto previous = model->lower_bound(At(cursor));
      ASSERT_TRUE(forward ? next != model->end() : previous != model->begin());
      const Pair expected = forward ? *next : *std::prev(previous);
      forward ? NextKey(db, cursor) : PreviousKey(db, cursor);
      ASSERT_ISAM_OK() << "step " << step;
      ASSERT_EQ(cursor.Position, CursorPosition::kOnPair);
      ASSERT_EQ(At(cursor), expected) << "step " << step;
    }
    // The backward pass creates the second database again under the same name, so it is closed and
    // its model emptied first.
    if (other_ != nullptr) {
      CloseDatabase(other_);
      ASSERT_ISAM_OK();
      other_model_.clear();
    }
  }
}

// A value added to Between needs a branch in Change and an entry here, or it is not tested.
INSTANTIATE_TEST_SUITE_P(
    Changes, KeptWalkTest,
    ::testing::Values(BetweenCase{"Nothing", Between::kNothing},
                      BetweenCase{"InsertBesideItsPair", Between::kInsertBesideItsPair},
                      BetweenCase{"RemoveItsNeighbours", Between::kRemoveItsNeighbours},
                      BetweenCase{"RemoveItsOwnPair", Between::kRemoveItsOwnPair},
                      BetweenCase{"SplitItsLeaf", Between::kSplitItsLeaf},
                      BetweenCase{"MergeItsLeaf", Between::kMergeItsLeaf},
                      BetweenCase{"SplitLeavesBefore", Between::kSplitLeavesBefore},
                      BetweenCase{"MergeLeavesBefore", Between::kMergeLeavesBefore},
                      BetweenCase{"ChangeAnotherSection", Between::kChangeAnotherSection},
                      BetweenCase{"RefusedDuplicate", Between::kRefusedDuplicate},
                      BetweenCase{"Reopen", Between::kReopen},
                      BetweenCase{"RestartTheEngine", Between::kRestartTheEngine},
                      BetweenCase{"CallerMovesIt", Between::kCallerMovesIt},
                      BetweenCase{"AnotherDatabase", Between::kAnotherDatabase}),
    [](const ::testing::TestParamInfo<BetweenCase>& p) { return p.param.name; });

// The reading form hands over what the cursor holds; at the end, nothing.
TEST_F(KeyLookupTest, ViewFormHandsOverThePairsInOrder) {
  ASSERT_NO_FATAL_FAILURE(InsertNamed(kDup8, 0, 1000));
  for (const bool forward : {true, false}) {
    KeyCursor cursor(kDup8);
    // Setting the position by hand is enough to start at either end: a step from kBeforeFirst
    // seeks the first pair and a step back from kAfterLast the last, so no FirstKey or LastKey is
    // needed.
    cursor.Position = forward ? CursorPosition::kBeforeFirst : CursorPosition::kAfterLast;
    std::vector<Pair> pairs;
    KeyPairView pair;
    for (;;) {
      forward ? NextKey(db_, cursor, pair) : PreviousKey(db_, cursor, pair);
      if (!IsamSuccess) break;
      EXPECT_EQ(Pair(std::string(pair.Key), pair.RecordNumber), At(cursor));
      pairs.emplace_back(pair.Key, pair.RecordNumber);
    }
    EXPECT_ISAM_ERROR(kErrNoMoreKeys);
    EXPECT_TRUE(pair.Key.empty());
    EXPECT_EQ(pair.RecordNumber, 0);
    EXPECT_EQ(pairs, forward ? Model(kDup8) : ModelReversed(kDup8));
  }
}

// ---------------------------------------------------------------------------
// Counting a key's pairs and reading them in pieces.

class KeyPiecesTest : public KeyLookupTest, public ::testing::WithParamInterface<int> {
 protected:
  // "dup" with GetParam() records 3i + 1 in shuffled order, between keys
  // that share its bytes.
  void SetUp() override {
    KeyLookupTest::SetUp();
    // The gaps between record numbers let a test start from a number that is not stored, such as 3
    // between 1 and 4.
    for (int i = 0; i < GetParam(); ++i) records_.push_back(3 * i + 1);
    std::vector<int32_t> shuffled = records_;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(11));
    for (const int32_t r : shuffled) ASSERT_NO_FATAL_FAILURE(Insert(kDup8, "dup", r));
    for (int32_t r = 1; r <= 70; ++r) {
      // du is a prefix of dup and dupa an extension of it, so a comparison over the shorter length
      // would count them in. Their 70 records each take more than a page on their own.
      for (const char* beside : {"du", "duo", "dupa", "duq"}) {
        ASSERT_NO_FATAL_FAILURE(Insert(kDup8, beside, r));
      }
    }
  }

  std::vector<int32_t> records_;
};

TEST_P(KeyPiecesTest, CountAndPiecesGiveTheStoredRecords) {
  const auto n = static_cast<int32_t>(records_.size());
  // A key that is not stored counts as 0 without an error, whereas FindKeyUpTo reports
  // kErrKeyNotFound for it.
  EXPECT_EQ(CountKey(db_, kDup8, "dup"), n);
  EXPECT_ISAM_OK();

  // The limits lie on both sides of the number stored. For n = 0 the list also contains -1, which
  // is treated as 0. A limit of 0 with records present succeeds with an empty list and more set,
  // so it serves as a test of whether the key exists.
  for (const int32_t limit : {0, 1, 7, n - 1, n, n + 1}) {
    SCOPED_TRACE(::testing::Message() << "at most " << limit);
    std::vector<int32_t> records{-1};
    bool more = true;
    FindKeyUpTo(db_, kDup8, "dup", kFromFirstRecord, limit, records, more);
    if (n == 0) {
      EXPECT_ISAM_ERROR(kErrKeyNotFound);
      EXPECT_TRUE(records.empty());
      EXPECT_FALSE(more);
      continue;
    }
    EXPECT_ISAM_OK();
    const auto given = static_cast<size_t>(std::clamp(limit, 0, n));
    EXPECT_EQ(records, std::vector<int32_t>(records_.begin(),
                                            records_.begin() + static_cast<ptrdiff_t>(given)));
    EXPECT_EQ(more, given < records_.size());
  }

  // Piece by piece, each going on at the last record + 1.
  std::vector<int32_t> all;
  int32_t from = kFromFirstRecord;
  // Seven records reach from 1 to 19, so the second piece starts from 20 and finds 22. With 63
  // stored, the ninth piece is full and must still clear more, since the pair after it has another
  // key.
  for (bool more = true; more;) {
    std::vector<int32_t> piece;
    FindKeyUpTo(db_, kDup8, "dup", from, 7, piece, more);
    if (n == 0) {
      EXPECT_ISAM_ERROR(kErrKeyNotFound);
      break;
    }
    ASSERT_ISAM_OK();
    // An empty piece would leave nothing to continue from, and with more set the loop would not
    // advance.
    ASSERT_FALSE(piece.empty());
    all.insert(all.end(), piece.begin(), piece.end());
    from = piece.back() + 1;
  }
  EXPECT_EQ(all, records_);

  // From a record between two stored ones, and past the last.
  if (n >= 2) {
    std::vector<int32_t> records;
    bool more = false;
    // Starting from 3 must leave out record 1 and begin with 4, the first at or above it.
    FindKeyUpTo(db_, kDup8, "dup", records_[1] - 1, n, records, more);
    EXPECT_ISAM_OK();
    EXPECT_EQ(records, std::vector<int32_t>(records_.begin() + 1, records_.end()));
    EXPECT_FALSE(more);
  }
  if (n >= 1) {
    std::vector<int32_t> records;
    bool more = true;
    // The key itself is stored, but no record of it lies at or above the start, which counts as
    // not found.
    FindKeyUpTo(db_, kDup8, "dup", records_.back() + 1, n, records, more);
    EXPECT_ISAM_ERROR(kErrKeyNotFound);
    EXPECT_FALSE(more);
  }
}

// None, one, a page's worth either side of 62, and a run over many leaves.
INSTANTIATE_TEST_SUITE_P(Runs, KeyPiecesTest, ::testing::Values(0, 1, 2, 62, 63, 700));

TEST_F(KeyLookupTest, CountAndPiecesRefuseWhatLookupsRefuse) {
  ASSERT_NO_FATAL_FAILURE(InsertNamed(kUnique15, 0, 100));
  EXPECT_EQ(CountKey(db_, kUnique15, KeyName(5)), 1);
  EXPECT_ISAM_OK();
  // Cut to 30, then too long for a section of 15.
  EXPECT_EQ(CountKey(db_, kUnique15, std::string(16, 'k')), 0);
  EXPECT_ISAM_ERROR(kErrKeyTooLong);
  // Zero is returned for a refused call as well as for a key that is not there, so only the status
  // tells the two apart.
  EXPECT_EQ(CountKey(db_, 6, KeyName(5)), 0);
  EXPECT_ISAM_ERROR(kErrBadKeyNumber);
  EXPECT_EQ(CountKey(nullptr, 1, KeyName(5)), 0);
  EXPECT_ISAM_ERROR(kErrBadDatabaseHandle);
  // A key cut to 30 finds what InsertKey stored under the cut key.
  ASSERT_NO_FATAL_FAILURE(Insert(1, std::string(30, 'x') + "tail", 9));
  EXPECT_EQ(CountKey(db_, 1, std::string(30, 'x') + "other tail"), 1);
  std::vector<int32_t> records{-1};
  bool more = true;
  FindKeyUpTo(db_, kUnique15, std::string(16, 'k'), kFromFirstRecord, 5, records, more);
  EXPECT_ISAM_ERROR(kErrKeyTooLong);
  EXPECT_TRUE(records.empty());
  EXPECT_FALSE(more);
}

// Damaged pages are refused, never followed.
struct DamageCase {
  const char* name;
  bool in_leaf;   // the first leaf, else the root
  int offset;     // within the page on disk
  // The markers -1 and -2 are replaced by real page numbers in the tests, since those are known
  // only once the tree is built.
  int32_t value;  // written little-endian
  int width;      // bytes written: 1, 2 or 4
};

class DamageTest : public KeyLookupTest, public ::testing::WithParamInterface<DamageCase> {};

// Writes a bad value into a page on disk and expects the lookups to report it. FirstKey and the
// search for k0000 both go through the root into the first leaf, so they meet the damage in either
// place.
TEST_P(DamageTest, IsRefusedWithTheDamageCode) {
  const DamageCase c = GetParam();
  ASSERT_NO_FATAL_FAILURE(InsertNamed(kDup8, 0, 200));
  const SectionDescriptor& section = db_->Section(kDup8);
  const int32_t root = section.RootPage;
  const PageBuffer* page = FetchPage(*db_, root, kDup8);
  ASSERT_NE(page, nullptr);
  const int32_t leaf = page->LeftChild();
  ASSERT_NE(leaf, 0);
  // A value naming a page: -1 is the root itself, -2 one past SlotCount.
  int32_t value = c.value;
  if (value == -1) value = root;
  if (value == -2) value = section.SlotCount + 1;
  // A page lies in the row given by its number, at the section's start within that row. The
  // product is made in 64 bits, and the place is worked out before the reopen because section
  // belongs to the handle about to be closed.
  const int64_t at =
      int64_t{c.in_leaf ? leaf : root} * db_->IndexRowSize + section.SectionStart + c.offset;
  ASSERT_NO_FATAL_FAILURE(Reopen());
  // Writes the lowest byte first, so -5 goes out as FB FF FF FF. The cast to unsigned keeps the
  // shift free of the sign.
  for (int i = 0; i < c.width; ++i) {
    testing::CorruptByte("LOOK.IX", at + i,
                         static_cast<uint8_t>(static_cast<uint32_t>(value) >> (8 * i)));
  }
  // Opened afresh so that the altered bytes are read from the file and not from pages already in
  // the pool.
  ASSERT_NO_FATAL_FAILURE(Reopen(true));

  KeyCursor cursor(kDup8);
  FirstKey(db_, cursor);
  EXPECT_ISAM_ERROR(kErrDamagedIndexPage);
  EXPECT_EQ(cursor.Position, CursorPosition::kBeforeFirst);
  std::vector<int32_t> records;
  FindKey(db_, kDup8, "k0000", records);
  EXPECT_ISAM_ERROR(kErrDamagedIndexPage);
  EXPECT_TRUE(records.empty());
}

// The count and the reading in pieces refuse the damage as FindKey does.
TEST_P(DamageTest, IsRefusedByCountAndPieces) {
  const DamageCase c = GetParam();
  ASSERT_NO_FATAL_FAILURE(InsertNamed(kDup8, 0, 200));
  const SectionDescriptor& section = db_->Section(kDup8);
  const int32_t root = section.RootPage;
  const PageBuffer* page = FetchPage(*db_, root, kDup8);
  ASSERT_NE(page, nullptr);
  const int32_t leaf = page->LeftChild();
  ASSERT_NE(leaf, 0);
  // A value naming a page: -1 is the root itself, -2 one past SlotCount.
  int32_t value = c.value;
  if (value == -1) value = root;
  if (value == -2) value = section.SlotCount + 1;
  const int64_t at =
      int64_t{c.in_leaf ? leaf : root} * db_->IndexRowSize + section.SectionStart + c.offset;
  ASSERT_NO_FATAL_FAILURE(Reopen());
  for (int i = 0; i < c.width; ++i) {
    testing::CorruptByte("LOOK.IX", at + i,
                         static_cast<uint8_t>(static_cast<uint32_t>(value) >> (8 * i)));
  }
  ASSERT_NO_FATAL_FAILURE(Reopen(true));

  // A failed walk gives no partial results: the count is 0, and the list and more are reset from
  // the values they were given here.
  EXPECT_EQ(CountKey(db_, kDup8, "k0000"), 0);
  EXPECT_ISAM_ERROR(kErrDamagedIndexPage);
  std::vector<int32_t> records{-1};
  bool more = true;
  FindKeyUpTo(db_, kDup8, "k0000", kFromFirstRecord, 10, records, more);
  EXPECT_ISAM_ERROR(kErrDamagedIndexPage);
  EXPECT_TRUE(records.empty());
  EXPECT_FALSE(more);
}

// The cases below place the item count in bytes 0 and 1 and the left child in bytes 2 to 5, so
// item 1 starts at 6 and its length byte is at 14.
constexpr int kLengthByte = 6 + 8;  // item 1's key length byte

// Several values lie just past a limit: 63 items where 62 fit, a key of 9 bytes in a section of 8,
// a page one beyond SlotCount. A child that is the root itself would send a descent round in a
// circle.
INSTANTIATE_TEST_SUITE_P(
    Pages, DamageTest,
    ::testing::Values(DamageCase{"ChildPastSlotCount", false, 2, -2, 4},
                      DamageCase{"NegativeChild", false, 2, -5, 4},
                      DamageCase{"ChildIsTheRoot", false, 2, -1, 4},
                      DamageCase{"TooManyItems", false, 0, 63, 2},
                      DamageCase{"NoItems", true, 0, 0, 2},
                      DamageCase{"KeyLongerThanTheSection", true, kLengthByte, 9, 1},
                      DamageCase{"KeyLengthByteAbove30", true, kLengthByte, 200, 1}),
    [](const ::testing::TestParamInfo<DamageCase>& p) { return p.param.name; });

// A cursor stepping on from its kept walk onto a damaged item refuses it
// and stays on its pair, whether the item follows in the same leaf or
// starts the next one; the step again, now seeking, refuses it too.
struct DamagedStepCase {
  const char* name;
  bool second_leaf;  // the first item of the second leaf, else of the first
  int item;          // the damaged item of that leaf, 1-based; 0: its last
};

class DamagedStepTest : public KeyLookupTest,
                        public ::testing::WithParamInterface<DamagedStepCase> {};

TEST_P(DamagedStepTest, RefusesTheItemAndStaysOnItsPair) {
  const DamagedStepCase c = GetParam();
  ASSERT_NO_FATAL_FAILURE(InsertNamed(kDup8, 0, 200));
  const SectionDescriptor& section = db_->Section(kDup8);
  const PageBuffer* root = FetchPage(*db_, section.RootPage, kDup8);
  ASSERT_NE(root, nullptr);
  const int32_t first_leaf = root->LeftChild();
  const int32_t second_leaf = root->Item(1).RightChild();
  const PageBuffer* leaf = FetchPage(*db_, first_leaf, kDup8);
  ASSERT_NE(leaf, nullptr);
  ASSERT_EQ(leaf->LeftChild(), 0);
  const int32_t page = c.second_leaf ? second_leaf : first_leaf;
  const PageBuffer* damaged = FetchPage(*db_, page, kDup8);
  ASSERT_NE(damaged, nullptr);
  const int item = c.item > 0 ? c.item : damaged->ItemCount();
  // The pairs before it, in order: the first leaf's, the root's first
  // item, the second leaf's.
  const int before = c.second_leaf ? leaf->ItemCount() + 1 + item - 1 : item - 1;
  // Items are KeyLength + 9 = 17 bytes apart, so item 5 begins 68 bytes after the page head. The
  // byte overwritten there is the item's key length.
  const int64_t at = int64_t{page} * db_->IndexRowSize + section.SectionStart + kPageHeadSize +
                     (item - 1) * (section.KeyLength + 9) + kItemKeyOffset;
  ASSERT_NO_FATAL_FAILURE(Reopen());
  testing::CorruptByte("LOOK.IX", at, 200);
  ASSERT_NO_FATAL_FAILURE(Reopen(true));

  const std::vector<Pair> expected = Model(kDup8);
  KeyCursor cursor(kDup8);
  FirstKey(db_, cursor);
  // Brings the cursor to the pair just before the damaged item. For item 5 of the first leaf,
  // before is 4, so FirstKey and three steps stand on k0003. These steps must succeed, which shows
  // that an item is refused when it is reached and not when its page is loaded.
  for (int i = 1; i < before; ++i) {
    ASSERT_ISAM_OK() << "pair " << i;
    ASSERT_EQ(At(cursor), expected[static_cast<size_t>(i - 1)]);
    NextKey(db_, cursor);
  }
  ASSERT_ISAM_OK();
  const Pair last = At(cursor);
  ASSERT_EQ(last, expected[static_cast<size_t>(before - 1)]);
  // The first failure drops the kept walk, since Walk clears it before stepping and Land is not
  // reached. The second attempt therefore takes the other path and must give the same answer.
  for (int attempt = 0; attempt < 2; ++attempt) {
    NextKey(db_, cursor);
    EXPECT_ISAM_ERROR(kErrDamagedIndexPage);
    EXPECT_EQ(cursor.Position, CursorPosition::kOnPair);
    EXPECT_EQ(At(cursor), last);
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, DamagedStepTest,
                         ::testing::Values(DamagedStepCase{"WithinTheLeaf", false, 5},
                                           DamagedStepCase{"LastOfTheLeaf", false, 0},
                                           DamagedStepCase{"AcrossTheLeafBoundary", true, 1},
                                           DamagedStepCase{"WithinTheNextLeaf", true, 3}),
                         [](const ::testing::TestParamInfo<DamagedStepCase>& p) {
                           return p.param.name;
                         });

// A read that fails in the middle of a walk leaves the cursor where it was;
// the same step then succeeds.
class SixBufferLookupTest : public KeyLookupTest {
 protected:
  // This reserve makes the walks read pages again as they go, which the test confirms by asking
  // for more than ten failed reads in each direction.
  SixBufferLookupTest() : KeyLookupTest(testing::kSixBufferReserve) {}
};

TEST_F(SixBufferLookupTest, FailedReadLeavesTheCursorWhereItWas) {
  ASSERT_NO_FATAL_FAILURE(InsertNamed(kDup8, 0, 3000));
  ASSERT_NO_FATAL_FAILURE(Reopen());
  const std::vector<Pair> expected = Model(kDup8);
  for (const bool forward : {true, false}) {
    KeyCursor cursor(kDup8);
    cursor.Position = forward ? CursorPosition::kBeforeFirst : CursorPosition::kAfterLast;
    std::vector<Pair> pairs;
    int failures = 0;
    for (;;) {
      const KeyCursor before = cursor;
      // Armed before each step, so a step that needs the disk fails on its first read, and one
      // served from the pool goes through. Disarming comes before the retry, which would otherwise
      // meet the failure when nothing had used it up.
      dos().FailNth(platform::DosService::kRead, 1, 5);
      forward ? NextKey(db_, cursor) : PreviousKey(db_, cursor);
      const bool fired = dos().fired();
      dos().DisarmAll();
      if (fired) {
        ++failures;
        ASSERT_EQ(IsamError, kErrDosFailure) << testing::DescribeStatus();
        ASSERT_EQ(At(cursor), At(before));
        ASSERT_EQ(cursor.Position, before.Position);
        forward ? NextKey(db_, cursor) : PreviousKey(db_, cursor);
      }
      if (!IsamSuccess) break;
      pairs.emplace_back(cursor.Key, cursor.RecordNumber);
    }
    EXPECT_EQ(IsamError, kErrNoMoreKeys);
    EXPECT_GT(failures, 10);
    // The backward walk gathers the pairs from last to first, so they are turned round to compare
    // with the model.
    if (!forward) std::reverse(pairs.begin(), pairs.end());
    EXPECT_EQ(pairs, expected);
  }
}

// ---------------------------------------------------------------------------
// Every call that takes a key number refuses one outside 1 .. KeyCount.

struct KeyCall {
  const char* name;
  // A plain function pointer, so the entries of the table below cannot capture anything and must
  // build their own arguments.
  void (*call)(IsamDatabase* db, int16_t key_number);
};

// Cursor calls leave the cursor where it was.
void ExpectCursorKept(const KeyCursor& cursor) {
  // These are the values of a newly made cursor, so the check fits only a cursor that has not yet
  // moved.
  EXPECT_EQ(cursor.Position, CursorPosition::kBeforeFirst);
  EXPECT_EQ(cursor.RecordNumber, 0);
}

// Outputs start with values that a refusal must clear. The pairs are chosen to leave a trace if a
// bad number were accepted: RemoveKey names the pair the test stored in each section, and
// InsertKey the same key with another record. The entries make no further engine call, so the
// status is still theirs when the test reads it.
constexpr KeyCall kKeyCalls[] = {
    {"InsertKey", [](IsamDatabase* db, int16_t k) { InsertKey(db, k, 2, "k0000"); }},
    {"RemoveKey", [](IsamDatabase* db, int16_t k) { RemoveKey(db, k, 1, "k0000"); }},
    {"FindKey",
     [](IsamDatabase* db, int16_t k) {
       std::vector<int32_t> records{7};
       FindKey(db, k, "k0000", records);
       EXPECT_TRUE(records.empty());
     }},
    {"FindKeyUpTo",
     [](IsamDatabase* db, int16_t k) {
       std::vector<int32_t> records;
       bool more = true;
       FindKeyUpTo(db, k, "k0000", 0, 10, records, more);
       EXPECT_TRUE(records.empty());
       EXPECT_FALSE(more);
     }},
    {"CountKey", [](IsamDatabase* db, int16_t k) { EXPECT_EQ(CountKey(db, k, "k0000"), 0); }},
    {"FindKeyAtOrAfter",
     [](IsamDatabase* db, int16_t k) {
       KeyCursor cursor(k);
       FindKeyAtOrAfter(db, cursor, "k0000");
       ExpectCursorKept(cursor);
     }},
    {"FirstKey",
     [](IsamDatabase* db, int16_t k) {
       KeyCursor cursor(k);
       FirstKey(db, cursor);
       ExpectCursorKept(cursor);
     }},
    {"LastKey",
     [](IsamDatabase* db, int16_t k) {
       KeyCursor cursor(k);
       LastKey(db, cursor);
       ExpectCursorKept(cursor);
     }},
    {"NextKey",
     [](IsamDatabase* db, int16_t k) {
       KeyCursor cursor(k);
       NextKey(db, cursor);
       ExpectCursorKept(cursor);
     }},
    {"PreviousKey",
     [](IsamDatabase* db, int16_t k) {
       KeyCursor cursor(k);
       PreviousKey(db, cursor);
       ExpectCursorKept(cursor);
     }},
    {"NextKeyView",
     [](IsamDatabase* db, int16_t k) {
       KeyCursor cursor(k);
       KeyPairView pair{"x", 7};
       NextKey(db, cursor, pair);
       ExpectCursorKept(cursor);
       EXPECT_EQ(pair.RecordNumber, 0);
     }},
    {"PreviousKeyView",
     [](IsamDatabase* db, int16_t k) {
       KeyCursor cursor(k);
       KeyPairView pair{"x", 7};
       PreviousKey(db, cursor, pair);
       ExpectCursorKept(cursor);
       EXPECT_EQ(pair.RecordNumber, 0);
     }},
};

// Below, above and far outside the five sections; 256 and 257 share their
// low byte with 0 and 1, -1 and 32767 with 255.
constexpr int16_t kOutsideKeys[] = {0, 6, -1, 256, 257, INT16_MIN, INT16_MAX};

class KeyNumberTest : public KeyLookupTest,
                      public ::testing::WithParamInterface<std::tuple<KeyCall, int16_t>> {};

// One pair is stored in each section beforehand, so that a call which reached the wrong section
// would change its pairs or its StoredKeyCount. The status is checked before the walks, which
// replace it.
TEST_P(KeyNumberTest, IsRefusedAndChangesNothing) {
  const auto& [key_call, key_number] = GetParam();
  for (int16_t key = 1; key <= 5; ++key) ASSERT_NO_FATAL_FAILURE(Insert(key, KeyName(0), 1));
  key_call.call(db_, key_number);
  EXPECT_ISAM_ERROR(kErrBadKeyNumber);
  for (int16_t key = 1; key <= 5; ++key) {
    EXPECT_EQ(Walk(key, true), Model(key)) << key;
    EXPECT_EQ(db_->Section(key).StoredKeyCount, 1) << key;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryKeyCall, KeyNumberTest,
                         ::testing::Combine(::testing::ValuesIn(kKeyCalls),
                                            ::testing::ValuesIn(kOutsideKeys)),
                         [](const ::testing::TestParamInfo<std::tuple<KeyCall, int16_t>>& p) {
                           // Test names cannot hold a minus sign, so -1 becomes Minus1. The number
                           // is widened to int before it is negated, because 32768, the opposite
                           // of INT16_MIN, does not fit in 16 bits.
                           const int16_t key = std::get<1>(p.param);
                           return std::string(std::get<0>(p.param).name) +
                                  (key < 0 ? "Minus" : "") +
                                  std::to_string(key < 0 ? -int{key} : int{key});
                         });

}  // namespace
}  // namespace tsfx::engine
