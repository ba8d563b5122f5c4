/*
 * Manages the heap memory behind open databases and moves section headers between descriptors and
 * disk. A handle is allocated first, then its section table, whose size follows from KeyCount; the
 * header functions reach their descriptor through that table, so it must exist before they are
 * called. The registry is a linked list starting in the shared Engine state. Failures are reported
 * through the engine status, except for a missing handle, which is just nullptr.
 */
#include "engine/data/database.h"

#include <cstring>
#include <new>

#include "engine/core/engine_state.h"
#include "engine/core/status.h"

namespace tsfx::engine {
namespace {

// Returns raw storage or nullptr; no constructor runs, so callers build the object in place with
// placement new.
template <typename T>
T* AllocateFromHeap(uint32_t size = sizeof(T)) {
  if (Engine.heap->LargestFree() < size) return nullptr;
  void* block = Engine.heap->Allocate(size);
  return static_cast<T*>(block);
}

uint32_t SectionTableSize(const IsamDatabase& db) {
  // The table holds references to the descriptors.
  constexpr auto kReferenceSize = static_cast<uint32_t>(sizeof(void*));
  // With KeyCount 2 this is three references, 24 bytes where a pointer takes 8. Allocation and
  // freeing both compute it, so KeyCount must be the same at both times.
  return kReferenceSize * static_cast<uint32_t>(db.KeyCount + 1);
}

}  // namespace

IsamDatabase* AllocateDatabaseHandle() {
  IsamDatabase* db = AllocateFromHeap<IsamDatabase>();
  return db == nullptr ? nullptr : new (db) IsamDatabase();
}

void FreeDatabaseHandle(IsamDatabase* db) {
  if (db == nullptr) return;
  db->~IsamDatabase();
  // A stale copy of the handle is refused by its signature, so the freed
  // block must read as a cleared handle. Stores made before the destructor
  // ended the object's life are dead to the optimiser; these are not.
  std::memset(static_cast<void*>(db), 0, sizeof(IsamDatabase));
  Engine.heap->Free(db, sizeof(IsamDatabase));
}

bool AllocateSectionTable(IsamDatabase& db) {
  const uint32_t table_size = SectionTableSize(db);
  auto** table = AllocateFromHeap<SectionDescriptor*>(table_size);
  if (table == nullptr) return Fail(kErrNoMemoryForSections);
  for (int k = 0; k <= db.KeyCount; ++k) {
    SectionDescriptor* d = AllocateFromHeap<SectionDescriptor>();
    if (d == nullptr) {
      // Entry k was not obtained, so only those before it go back: a failure at k = 2 frees
      // entries 0 and 1, then the table.
      for (int j = 0; j < k; ++j) Engine.heap->Free(table[j], sizeof(SectionDescriptor));
      Engine.heap->Free(table, table_size);
      return Fail(kErrNoMemoryForSections);
    }
    table[k] = new (d) SectionDescriptor();
  }
  // Stored only once every entry is built, so a failure never leaves db pointing at freed memory.
  db.Sections = table;
  return true;
}

void FreeSectionTable(IsamDatabase& db) {
  if (db.Sections == nullptr) return;
  for (int k = 0; k <= db.KeyCount; ++k) {
    Engine.heap->Free(db.Sections[k], sizeof(SectionDescriptor));
  }
  // The table goes last because the loop above still reads the descriptor addresses from it.
  Engine.heap->Free(db.Sections, SectionTableSize(db));
  db.Sections = nullptr;
}

// Puts the new node at the head of the list. Duplicates are not checked: a handle added twice
// needs two calls of UnregisterDatabase.
bool RegisterDatabase(IsamDatabase* db) {
  RegistryNode* node = AllocateFromHeap<RegistryNode>();
  if (node == nullptr) return Fail(kErrNoMemoryForRegistry);
  new (node) RegistryNode{Engine.open_databases, db};
  Engine.open_databases = node;
  return true;
}

// Compares addresses only and never reads through db, so a pointer to a freed handle can be asked
// about.
bool IsRegistered(const IsamDatabase* db) {
  for (RegistryNode* n = Engine.open_databases; n != nullptr; n = n->next) {
    if (n->database == db) return true;
  }
  return false;
}

void UnregisterDatabase(IsamDatabase* db) {
  // link is the address of the pointer that leads to the current node, so the head and later nodes
  // are unlinked alike. The break is needed, as link's next step would otherwise skip a node.
  for (RegistryNode** link = &Engine.open_databases; *link != nullptr; link = &(*link)->next) {
    if ((*link)->database == db) {
      RegistryNode* node = *link;
      *link = node->next;
      Engine.heap->Free(node, sizeof(RegistryNode));
      break;
    }
  }
  // Runs even when the handle was not found. A caller that still needs an earlier error has to
  // keep it, for instance with StatusKeeper.
  ResetStatus();
}

KeySectionHeaderImage EncodeKeySectionHeader(const SectionDescriptor& d) {
  KeySectionHeaderImage image{};
  PutInt32(&image[key_header::kFirstFree], d.FirstFree);
  PutInt32(&image[key_header::kFreeCount], d.FreeCount);
  PutInt32(&image[key_header::kSlotCount], d.SlotCount);
  PutInt32(&image[key_header::kSlotSize], d.SlotSize);
  PutInt32(&image[key_header::kRootPage], d.RootPage);
  image[key_header::kAllowDuplicates] = d.AllowDuplicates ? 1 : 0;
  image[key_header::kReserved] = 0;
  PutInt32(&image[key_header::kStoredKeyCount], d.StoredKeyCount);
  return image;
}

// SectionStart is not part of the image and stays as it was; any nonzero duplicates byte counts as
// true.
void DecodeKeySectionHeader(const uint8_t* image, SectionDescriptor& d) {
  d.FirstFree = GetInt32(image + key_header::kFirstFree);
  d.FreeCount = GetInt32(image + key_header::kFreeCount);
  d.SlotCount = GetInt32(image + key_header::kSlotCount);
  d.SlotSize = GetInt32(image + key_header::kSlotSize);
  d.RootPage = GetInt32(image + key_header::kRootPage);
  d.AllowDuplicates = image[key_header::kAllowDuplicates] != 0;
  d.StoredKeyCount = GetInt32(image + key_header::kStoredKeyCount);
}

bool ReadSectionHeader(IsamDatabase& db, int section, uint8_t* modified) {
  SectionDescriptor& d = db.Section(section);
  if (section == 0) {
    uint8_t image[data_header::kSize];
    if (!ReadAt(db.DataFile, 0, data_header::kSize, image)) return false;
    d.FirstFree = GetInt32(image + data_header::kFirstFree);
    d.FreeCount = GetInt32(image + data_header::kFreeCount);
    d.SlotCount = GetInt32(image + data_header::kSlotCount);
    d.SlotSize = GetInt32(image + data_header::kSlotSize);
    // The byte is taken as signed, so 200 becomes -56. This also replaces the count that sizes the
    // section table.
    db.KeyCount = static_cast<int8_t>(image[data_header::kKeyCount]);
    if (modified != nullptr) *modified = image[data_header::kModified];
    return true;
  }
  KeySectionHeaderImage image;
  if (!ReadAt(db.IndexFile, d.SectionStart, key_header::kSize, image.data())) return false;
  DecodeKeySectionHeader(image.data(), d);
  return true;
}

bool WriteSectionHeader(IsamDatabase& db, int section) {
  const SectionDescriptor& d = db.Section(section);
  if (section == 0) {
    uint8_t image[data_header::kSize] = {};
    PutInt32(image + data_header::kFirstFree, d.FirstFree);
    PutInt32(image + data_header::kFreeCount, d.FreeCount);
    PutInt32(image + data_header::kSlotCount, d.SlotCount);
    PutInt32(image + data_header::kSlotSize, d.SlotSize);
    // Fills bytes 16 to 19, of which reading uses only byte 16.
    PutInt32(image + data_header::kKeyCount, db.KeyCount);
    // db.Modified is not changed here. While it stays true, MarkModified returns early and does
    // not put the marker back on disk.
    image[data_header::kModified] = db.Unfinished ? 1 : 0;
    return WriteAt(db.DataFile, 0, data_header::kSize, image);
  }
  const KeySectionHeaderImage image = EncodeKeySectionHeader(d);
  return WriteAt(db.IndexFile, d.SectionStart, key_header::kSize, image.data());
}

}  // namespace tsfx::engine
