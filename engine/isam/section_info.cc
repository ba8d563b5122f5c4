// What a key section's header says of it: key length, duplicates, the keys
// it counts.
#include <cstdint>

#include "engine/core/status.h"
#include "engine/data/database.h"
#include "engine/isam/call_guard.h"
#include "engine/isam/isam.h"

namespace tsfx::engine {
namespace {

// The section key_number of db when the guard admits the call (its key
// number one of db's sections), else nullptr.
const SectionDescriptor* AdmitSection(IsamDatabase* db, int16_t key_number) {
  CallGuard guard(db, kGuardKeyNumber, key_number);
  return guard.ok() ? &db->Section(key_number) : nullptr;
}

}  // namespace

int32_t KeyLength(IsamDatabase* db, int16_t key_number) {
  const SectionDescriptor* section = AdmitSection(db, key_number);
  return section == nullptr ? 0 : section->KeyLength;
}

bool KeyAllowsDuplicates(IsamDatabase* db, int16_t key_number) {
  const SectionDescriptor* section = AdmitSection(db, key_number);
  return section != nullptr && section->AllowDuplicates;
}

int32_t StoredKeyCount(IsamDatabase* db, int16_t key_number) {
  const SectionDescriptor* section = AdmitSection(db, key_number);
  return section == nullptr ? 0 : section->StoredKeyCount;
}

}  // namespace tsfx::engine
