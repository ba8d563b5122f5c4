// What a database knows of one of its sections: the data file (section 0) or
// a key section of the index file. Every descriptor mirrors its header on
// disk (FirstFree, FreeCount, SlotCount, SlotSize, ...); HeaderDirty says the
// header must be written back.
#ifndef TSFX_ENGINE_DATA_SECTION_DESCRIPTOR_H_
#define TSFX_ENGINE_DATA_SECTION_DESCRIPTOR_H_

#include <cstdint>

namespace tsfx::engine {

struct SectionDescriptor {
  int32_t StoredKeyCount = 0;  // key sections: keys stored
  int32_t FirstFree = -1;      // head of the free chain, -1 when empty
  int32_t FreeCount = 0;       // slots in the free chain
  int32_t SlotCount = 0;       // slots ever allocated
  int32_t SlotSize = 0;        // record length (entry 0) or page size
  int32_t RootPage = 0;        // key sections: root page, 0 for an empty tree
  bool AllowDuplicates = false;
  bool HeaderDirty = false;
  bool SlotReused = false;   // the last allocation came from the free chain
  uint8_t KeyLength = 0;     // key sections: 1 .. 30
  int32_t SectionStart = 0;  // key sections: offset of the section in every row
};

}  // namespace tsfx::engine

#endif  // TSFX_ENGINE_DATA_SECTION_DESCRIPTOR_H_
