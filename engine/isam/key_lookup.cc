// Key lookup and ordered iteration: the public calls over the tree cursor.
//
// A public cursor carries only its last pair between calls; every call takes
// a fresh TreeCursor and seeks from that pair, so a change to the tree in
// between (a split, a merge, a page freed and reused) cannot mislead it.
#include <climits>
#include <string>
#include <vector>

#include "engine/btree/cursor.h"
#include "engine/core/status.h"
#include "engine/isam/call_guard.h"
#include "engine/isam/isam.h"

namespace tsfx::engine {
namespace {

// Sorts before every record number of a key.
constexpr int32_t kBeforeEveryRecord = INT32_MIN;

// The guard's key check looks at the low byte of the flags only.
[[nodiscard]] bool KeyNumberInRange(const IsamDatabase& db, int16_t key_number) {
  if (key_number >= 1 && key_number <= db.KeyCount) return true;
  return Fail(kErrBadKeyNumber);
}

// Cuts the key as InsertKey does, before the guard resets the status.
void CutKey(std::string& key) {
  if (key.size() > kMaxKeyLength) key.resize(kMaxKeyLength);
}

// The guard's checks of the key number and the cut key's length.
[[nodiscard]] bool Admit(const CallGuard& guard, const IsamDatabase* db, int16_t key_number,
                         const std::string* key) {
  if (!guard.ok() || !KeyNumberInRange(*db, key_number)) return false;
  if (key != nullptr && key->size() > db->Section(key_number).KeyLength) {
    return Fail(kErrKeyTooLong);
  }
  return true;
}

uint16_t GuardFlags(int16_t key_number) {
  return static_cast<uint16_t>(kGuardKeyNumber + key_number);
}

// Moves the public cursor after a step that succeeded: onto the tree
// cursor's pair, or to the given end when nothing was found.
void Land(KeyCursor& cursor, const TreeCursor& tree, bool found, CursorPosition end) {
  if (!found) {
    cursor.Position = end;
    cursor.Key.clear();
    cursor.RecordNumber = 0;
    Fail(kErrNoMoreKeys);
    return;
  }
  cursor.Position = CursorPosition::kOnPair;
  cursor.Key = tree.pair().key;
  cursor.RecordNumber = tree.pair().record;
}

// One move of a cursor: the guard and the key checks, a fresh walk that
// seeks (true unless it failed; found when it stands on a pair), and where
// the cursor lands; past_end when the walk found nothing.
template <typename Seek>
void MoveCursor(IsamDatabase* db, KeyCursor& cursor, std::string* key, CursorPosition past_end,
                Seek seek) {
  CallGuard guard(db, GuardFlags(cursor.KeyNumber));
  if (!Admit(guard, db, cursor.KeyNumber, key)) return;
  TreeCursor tree(*db, cursor.KeyNumber);
  bool found = false;
  if (seek(tree, found)) Land(cursor, tree, found, past_end);
}

}  // namespace

void FindKey(IsamDatabase* db, int16_t key_number, std::string key,
             std::vector<int32_t>& record_numbers) {
  record_numbers.clear();
  CutKey(key);
  CallGuard guard(db, GuardFlags(key_number));
  if (!Admit(guard, db, key_number, &key)) return;
  TreeCursor tree(*db, key_number);
  bool found = false;
  bool ok = tree.SeekForward(key, kBeforeEveryRecord, true, found);
  while (ok && found && tree.pair().key == key) {
    record_numbers.push_back(tree.pair().record);
    ok = tree.Next(found);
  }
  if (!ok) {
    record_numbers.clear();
    return;
  }
  if (record_numbers.empty()) Fail(kErrKeyNotFound);
}

void FindKeyAtOrAfter(IsamDatabase* db, KeyCursor& cursor, std::string key) {
  CutKey(key);
  MoveCursor(db, cursor, &key, CursorPosition::kAfterLast, [&](TreeCursor& tree, bool& found) {
    return tree.SeekForward(key, kBeforeEveryRecord, true, found);
  });
}

void FirstKey(IsamDatabase* db, KeyCursor& cursor) {
  MoveCursor(db, cursor, nullptr, CursorPosition::kAfterLast,
             [](TreeCursor& tree, bool& found) { return tree.SeekFirst(found); });
}

void LastKey(IsamDatabase* db, KeyCursor& cursor) {
  MoveCursor(db, cursor, nullptr, CursorPosition::kBeforeFirst,
             [](TreeCursor& tree, bool& found) { return tree.SeekLast(found); });
}

void NextKey(IsamDatabase* db, KeyCursor& cursor) {
  MoveCursor(db, cursor, nullptr, CursorPosition::kAfterLast, [&](TreeCursor& tree, bool& found) {
    switch (cursor.Position) {
      case CursorPosition::kBeforeFirst:
        return tree.SeekFirst(found);
      case CursorPosition::kOnPair:
        return tree.SeekForward(cursor.Key, cursor.RecordNumber, false, found);
      case CursorPosition::kAfterLast:
        break;
    }
    return true;
  });
}

void PreviousKey(IsamDatabase* db, KeyCursor& cursor) {
  MoveCursor(db, cursor, nullptr, CursorPosition::kBeforeFirst, [&](TreeCursor& tree, bool& found) {
    switch (cursor.Position) {
      case CursorPosition::kAfterLast:
        return tree.SeekLast(found);
      case CursorPosition::kOnPair:
        return tree.SeekBackward(cursor.Key, cursor.RecordNumber, false, found);
      case CursorPosition::kBeforeFirst:
        break;
    }
    return true;
  });
}

}  // namespace tsfx::engine
