/*
 * Adds or removes one pair of key and record number in a key section, each call as one
 * transaction. The guard admits the call first, the tree is changed between Begin and End, and a
 * pair the tree refused is reported last, so that a failure or a rollback keeps its own code.
 */
#include <string>
#include <utility>

#include "engine/btree/btree.h"
#include "engine/core/status.h"
#include "engine/isam/call_guard.h"
#include "engine/isam/isam.h"
#include "engine/pager/transaction.h"

namespace tsfx::engine {
namespace {

// Reports a pair the tree refused (a duplicate, a missing key) once the
// change has ended without a failure of its own.
void ReportRefusal(bool done, int16_t refused_code) {
  if (IsamError == 0 && !done) Fail(refused_code);
}

}  // namespace

void InsertKey(IsamDatabase* db, int16_t key_number, int32_t record_number, std::string key) {
  CutKey(key);
  CallGuard guard(db, kGuardKeyChange, key_number);
  if (!guard.ok()) return;
  // Measured after CutKey and before the transaction exists, so a key that is too long leaves the
  // tree untouched.
  if (key.size() > db->Section(key_number).KeyLength) {
    Fail(kErrKeyTooLong);
    return;
  }
  Transaction txn(*db, key_number);
  bool inserted = false;
  const bool done =
      txn.Begin() && InsertIntoTree(txn, *db, key_number, record_number, std::move(key), inserted);
  txn.End(kErrInsertKeyRolledBack);
  ReportRefusal(done && inserted, kErrDuplicateKey);
}

void RemoveKey(IsamDatabase* db, int16_t key_number, int32_t record_number, std::string key) {
  CutKey(key);
  CallGuard guard(db, kGuardKeyChange, key_number);
  if (!guard.ok()) return;
  Transaction txn(*db, key_number);
  bool removed = false;
  const bool done =
      txn.Begin() && RemoveFromTree(txn, *db, key_number, record_number, std::move(key), removed);
  txn.End(kErrRemoveKeyRolledBack);
  ReportRefusal(done && removed, kErrKeyNotFound);
}

}  // namespace tsfx::engine
