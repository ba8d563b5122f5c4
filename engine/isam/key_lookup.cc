// Key lookup and ordered iteration: the public calls over the tree cursor.
//
// A public cursor carries its last pair between calls, and beside it the
// walk that found it (KeyCursor::Kept). A step takes the kept walk up only
// when nothing can have moved under it: the pool's change count is the one
// it was kept with (no page changed, allocated or freed, no database's pages
// dropped or let go: a split, a merge, a page freed and reused, a rollback,
// a close all count), the database and the section are the same, and the
// walk's last page still holds the cursor's pair where it was. Otherwise the
// step seeks from the pair, which is always right, so the kept walk changes
// how fast a step is, never where it goes.
#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "engine/btree/cursor.h"
#include "engine/btree/key_order.h"
#include "engine/btree/tree_path.h"
#include "engine/core/status.h"
#include "engine/isam/call_guard.h"
#include "engine/isam/isam.h"
#include "engine/isam/kept_walk.h"
#include "engine/pager/page_pool.h"

namespace tsfx::engine {
namespace {

// Sorts before every record number of a key.
constexpr int32_t kBeforeEveryRecord = INT32_MIN;

// The guard's checks, then the cut key's length.
[[nodiscard]] bool Admit(const CallGuard& guard, const IsamDatabase* db, int16_t key_number,
                         const std::string_view* key) {
  if (!guard.ok()) return false;
  if (key != nullptr && key->size() > db->Section(key_number).KeyLength) {
    return Fail(kErrKeyTooLong);
  }
  return true;
}

// Whether the cursor's kept walk may be taken up on db.
bool KeptWalkHolds(const IsamDatabase* db, const KeyCursor& cursor) {
  const KeptWalkState& kept = KeptWalkOf(cursor);
  return cursor.Position == CursorPosition::kOnPair && kept.database == db &&
         kept.key_number == cursor.KeyNumber && kept.change_count == PoolChangeCount();
}

// The pair the tree cursor stands on, into the public cursor.
void TakePair(KeyCursor& cursor, const TreeCursor& tree) {
  const std::string_view key = tree.key();
  cursor.Key.resize(key.size());
  if (key.size() <= kMaxKeyLength) {
    CopyShortKey(cursor.Key.data(), key.data(), key.size());
  } else {
    std::memcpy(cursor.Key.data(), key.data(), key.size());
  }
  cursor.RecordNumber = tree.record();
}

// Moves the public cursor after a step that succeeded: onto the tree
// cursor's pair, or to the given end when nothing was found. The walk is
// kept with the pair.
void Land(IsamDatabase* db, KeyCursor& cursor, const TreeCursor& tree, bool found,
          CursorPosition end) {
  if (!found) {
    cursor.Position = end;
    cursor.Key.clear();
    cursor.RecordNumber = 0;
    Fail(kErrNoMoreKeys);
    return;
  }
  cursor.Position = CursorPosition::kOnPair;
  TakePair(cursor, tree);
  KeptWalkState& kept = KeptWalkOf(cursor);
  kept.database = db;
  kept.key_number = cursor.KeyNumber;
  kept.change_count = PoolChangeCount();
}

// A walk that seeks or steps on from the kept one (true unless it failed;
// found when it stands on a pair), and where the cursor lands; past_end
// when the walk found nothing. The kept walk is let go first: it is worth
// nothing after a failure, and a walk that lands is kept anew.
template <typename Seek>
void Walk(IsamDatabase* db, KeyCursor& cursor, CursorPosition past_end, Seek seek) {
  const bool kept = KeptWalkHolds(db, cursor);
  KeptWalkState& walk = KeptWalkOf(cursor);
  walk.database = nullptr;
  TreeCursor tree(*db, cursor.KeyNumber, walk.path);
  bool found = false;
  if (seek(tree, kept, found)) Land(db, cursor, tree, found, past_end);
}

// One move of a cursor: the guard and the key checks, then the walk.
template <typename Seek>
void MoveCursor(IsamDatabase* db, KeyCursor& cursor, const std::string_view* key,
                CursorPosition past_end, Seek seek) {
  CallGuard guard(db, kGuardKeyNumber, cursor.KeyNumber);
  if (!Admit(guard, db, cursor.KeyNumber, key)) return;
  Walk(db, cursor, past_end, seek);
}

// The step of NextKey (forward) or PreviousKey along the kept walk's leaf,
// the common step of a scan: true when it moved the cursor, whose walk then
// stays kept, since nothing changed.
bool StepWithinLeaf(IsamDatabase* db, KeyCursor& cursor, bool forward) {
  if (!KeptWalkHolds(db, cursor)) return false;
  TreeCursor tree(*db, cursor.KeyNumber, KeptWalkOf(cursor).path);
  if (!tree.StepWithinLeaf(cursor.Key, cursor.RecordNumber, forward)) return false;
  TakePair(cursor, tree);
  return true;
}

// One step of NextKey (forward) or PreviousKey: the guard and the key
// checks, the step along the leaf when it can be made, else the walk.
template <typename Seek>
void StepCursor(IsamDatabase* db, KeyCursor& cursor, bool forward, Seek seek) {
  CallGuard guard(db, kGuardKeyNumber, cursor.KeyNumber);
  if (!Admit(guard, db, cursor.KeyNumber, nullptr) || StepWithinLeaf(db, cursor, forward)) return;
  Walk(db, cursor, forward ? CursorPosition::kAfterLast : CursorPosition::kBeforeFirst, seek);
}

// Visits the records stored under key at or above from_record in order,
// while visit(record) returns true. False when the walk failed.
template <typename Visit>
[[nodiscard]] bool ForEachRecord(IsamDatabase& db, int16_t key_number, std::string_view key,
                                 int32_t from_record, Visit visit) {
  TreePath path;
  TreeCursor tree(db, key_number, path);
  bool found = false;
  bool ok = tree.SeekForward(key, from_record, true, found);
  while (ok && found && tree.key() == key) {
    if (!visit(tree.record())) return true;
    ok = tree.Next(found);
  }
  return ok;
}

void SetView(const KeyCursor& cursor, KeyPairView& pair) {
  if (IsamSuccess) {
    pair = {cursor.Key, cursor.RecordNumber};
  } else {
    pair = {};
  }
}

}  // namespace

void FindKey(IsamDatabase* db, int16_t key_number, std::string key,
             std::vector<int32_t>& record_numbers) {
  record_numbers.clear();
  CutKey(key);
  CallGuard guard(db, kGuardKeyNumber, key_number);
  const std::string_view cut = key;
  if (!Admit(guard, db, key_number, &cut)) return;
  const bool ok = ForEachRecord(*db, key_number, cut, kBeforeEveryRecord, [&](int32_t record) {
    record_numbers.push_back(record);
    return true;
  });
  if (!ok) {
    record_numbers.clear();
    return;
  }
  if (record_numbers.empty()) Fail(kErrKeyNotFound);
}

void FindKeyUpTo(IsamDatabase* db, int16_t key_number, std::string_view key, int32_t from_record,
                 int32_t max_records, std::vector<int32_t>& record_numbers, bool& more) {
  record_numbers.clear();
  more = false;
  key = CutKey(key);
  CallGuard guard(db, kGuardKeyNumber, key_number);
  if (!Admit(guard, db, key_number, &key)) return;
  const auto limit = static_cast<size_t>(std::max(max_records, 0));
  const bool ok = ForEachRecord(*db, key_number, key, from_record, [&](int32_t record) {
    if (record_numbers.size() == limit) {
      more = true;
      return false;
    }
    record_numbers.push_back(record);
    return true;
  });
  if (!ok) {
    record_numbers.clear();
    more = false;
    return;
  }
  if (record_numbers.empty() && !more) Fail(kErrKeyNotFound);
}

int32_t CountKey(IsamDatabase* db, int16_t key_number, std::string_view key) {
  key = CutKey(key);
  CallGuard guard(db, kGuardKeyNumber, key_number);
  if (!Admit(guard, db, key_number, &key)) return 0;
  int32_t count = 0;
  const bool ok = ForEachRecord(*db, key_number, key, kBeforeEveryRecord, [&count](int32_t) {
    // A section never holds more pairs than its 32-bit key count.
    if (count == INT32_MAX) return false;
    ++count;
    return true;
  });
  return ok ? count : 0;
}

void FindKeyAtOrAfter(IsamDatabase* db, KeyCursor& cursor, std::string key) {
  CutKey(key);
  const std::string_view cut = key;
  MoveCursor(db, cursor, &cut, CursorPosition::kAfterLast,
             [&](TreeCursor& tree, bool, bool& found) {
               return tree.SeekForward(cut, kBeforeEveryRecord, true, found);
             });
}

void FirstKey(IsamDatabase* db, KeyCursor& cursor) {
  MoveCursor(db, cursor, nullptr, CursorPosition::kAfterLast,
             [](TreeCursor& tree, bool, bool& found) { return tree.SeekFirst(found); });
}

void LastKey(IsamDatabase* db, KeyCursor& cursor) {
  MoveCursor(db, cursor, nullptr, CursorPosition::kBeforeFirst,
             [](TreeCursor& tree, bool, bool& found) { return tree.SeekLast(found); });
}

void NextKey(IsamDatabase* db, KeyCursor& cursor) {
  StepCursor(db, cursor, true, [&](TreeCursor& tree, bool kept, bool& found) {
    switch (cursor.Position) {
      case CursorPosition::kBeforeFirst:
        return tree.SeekFirst(found);
      case CursorPosition::kOnPair: {
        bool on = false;
        if (kept && !tree.StepOn(cursor.Key, cursor.RecordNumber, true, on, found)) {
          return false;
        }
        if (on) return true;
        return tree.SeekForward(cursor.Key, cursor.RecordNumber, false, found);
      }
      case CursorPosition::kAfterLast:
        break;
    }
    return true;
  });
}

void PreviousKey(IsamDatabase* db, KeyCursor& cursor) {
  StepCursor(db, cursor, false, [&](TreeCursor& tree, bool kept, bool& found) {
    switch (cursor.Position) {
      case CursorPosition::kAfterLast:
        return tree.SeekLast(found);
      case CursorPosition::kOnPair: {
        bool on = false;
        if (kept && !tree.StepOn(cursor.Key, cursor.RecordNumber, false, on, found)) {
          return false;
        }
        if (on) return true;
        return tree.SeekBackward(cursor.Key, cursor.RecordNumber, false, found);
      }
      case CursorPosition::kBeforeFirst:
        break;
    }
    return true;
  });
}

void NextKey(IsamDatabase* db, KeyCursor& cursor, KeyPairView& pair) {
  NextKey(db, cursor);
  SetView(cursor, pair);
}

void PreviousKey(IsamDatabase* db, KeyCursor& cursor, KeyPairView& pair) {
  PreviousKey(db, cursor);
  SetView(cursor, pair);
}

}  // namespace tsfx::engine
