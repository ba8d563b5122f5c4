// The data file's header on disk: the first bytes of slot 0 of NAME.DAT, for
// the tools that read a data file as it lies on disk.
#ifndef TSFX_ENGINE_DATA_DATA_HEADER_H_
#define TSFX_ENGINE_DATA_DATA_HEADER_H_

namespace tsfx::engine::data_header {

inline constexpr int kFirstFree = 0;
inline constexpr int kFreeCount = 4;
inline constexpr int kSlotCount = 8;
inline constexpr int kSlotSize = 12;
inline constexpr int kKeyCount = 16;
inline constexpr int kModified = 20;
inline constexpr int kSize = 21;
static_assert(kModified + 1 == kSize);

}  // namespace tsfx::engine::data_header

#endif  // TSFX_ENGINE_DATA_DATA_HEADER_H_
