// The database handle, its section descriptors and the registry of open
// databases.
//
// An open database is one IsamDatabase on the engine's heap, reached through
// the reference its caller keeps. It owns its three files and a table of
// KeyCount + 1 section descriptors: entry 0 describes the data file, entry k
// the key section k of the index file. A handle is valid while Signature holds
// kDatabaseSignature: set last when opening succeeds, cleared when closing.
//
// All memory here comes from the engine's bounded heap, each allocation after
// testing the largest free block.
#ifndef TSFX_ENGINE_DATA_DATABASE_H_
#define TSFX_ENGINE_DATA_DATABASE_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/core/coding.h"
#include "engine/core/isam_file.h"
#include "engine/data/data_header.h"
#include "engine/data/key_layout.h"
#include "engine/data/section_descriptor.h"

namespace tsfx::engine {

inline constexpr uint32_t kDatabaseSignature = 0x11195851;

struct IsamDatabase {
  uint32_t Signature = 0;
  IsamFile DataFile;
  IsamFile IndexFile;
  IsamFile JournalFile;
  int8_t KeyCount = 0;
  int32_t IndexRowSize = 0;                // sum of the page sizes of all keys
  int32_t IndexRowCount = 0;               // rows of pages behind row 0
  SectionDescriptor** Sections = nullptr;  // KeyCount + 1 entries
  bool Modified = false;
  bool ReadOnly = false;
  bool Journaling = false;
  // While set, every write of the data header keeps its modified byte 1: a
  // database being filled never looks closed properly until it is complete.
  bool Unfinished = false;

  SectionDescriptor& Section(int k) { return *Sections[k]; }
  const SectionDescriptor& Section(int k) const { return *Sections[k]; }
};

// A node of the registry of open databases.
struct RegistryNode {
  RegistryNode* next = nullptr;
  IsamDatabase* database = nullptr;
};

// A handle from the heap, value-initialised, or nullptr when the largest free
// block is too small (the caller reports its own code).
IsamDatabase* AllocateDatabaseHandle();
void FreeDatabaseHandle(IsamDatabase* db);

// Allocates KeyCount + 1 descriptors and the table, testing the largest free
// block before every allocation; on failure frees what was taken and fails
// with kErrNoMemoryForSections.
[[nodiscard]] bool AllocateSectionTable(IsamDatabase& db);
// Frees the descriptors and the table (nothing when there is none).
void FreeSectionTable(IsamDatabase& db);

// Adds the handle to the registry (kErrNoMemoryForRegistry when no node
// fits).
[[nodiscard]] bool RegisterDatabase(IsamDatabase* db);
bool IsRegistered(const IsamDatabase* db);
// Removes the handle from the registry and resets the status.
void UnregisterDatabase(IsamDatabase* db);

// On-disk layout of a key section header (row 0 of the index file).
namespace key_header {
inline constexpr int kFirstFree = 0;
inline constexpr int kFreeCount = 4;
inline constexpr int kSlotCount = 8;
inline constexpr int kSlotSize = 12;
inline constexpr int kRootPage = 16;
inline constexpr int kAllowDuplicates = 20;
inline constexpr int kReserved = 21;
inline constexpr int kStoredKeyCount = 22;
inline constexpr int kSize = 26;
}  // namespace key_header
static_assert(key_header::kStoredKeyCount + 4 == key_header::kSize);

using KeySectionHeaderImage = std::array<uint8_t, key_header::kSize>;

// Encodes and decodes a key section header.
KeySectionHeaderImage EncodeKeySectionHeader(const SectionDescriptor& d);
void DecodeKeySectionHeader(const uint8_t* image, SectionDescriptor& d);

// Section 0: reads the 21-byte data header into entry 0 (the key count to
// KeyCount, byte 16 only; the modified byte to *modified when given).
// Section k: reads the 26-byte key section header at SectionStart.
[[nodiscard]] bool ReadSectionHeader(IsamDatabase& db, int section, uint8_t* modified = nullptr);
// The inverse; section 0 is written with the key count from KeyCount and the
// modified byte 0 (1 while the database is Unfinished).
[[nodiscard]] bool WriteSectionHeader(IsamDatabase& db, int section);

}  // namespace tsfx::engine

#endif  // TSFX_ENGINE_DATA_DATABASE_H_
