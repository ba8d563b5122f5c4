// What a caller says of the keys of a database it creates: up to eight key
// sections, each with its key length and whether it allows duplicates.
#ifndef TSFX_ENGINE_DATA_KEY_LAYOUT_H_
#define TSFX_ENGINE_DATA_KEY_LAYOUT_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tsfx::engine {

inline constexpr int kMaxKeys = 8;
inline constexpr int kMaxKeyLength = 30;

// A key as the trees hold it: its first kMaxKeyLength bytes.
inline std::string_view CutKey(std::string_view key) { return key.substr(0, kMaxKeyLength); }
inline void CutKey(std::string& key) {
  if (key.size() > kMaxKeyLength) key.resize(kMaxKeyLength);
}

struct KeyLayout {
  uint8_t KeyLength = 0;
  bool AllowDuplicates = false;
};
using KeyLayoutTable = std::array<KeyLayout, kMaxKeys>;

}  // namespace tsfx::engine

#endif  // TSFX_ENGINE_DATA_KEY_LAYOUT_H_
