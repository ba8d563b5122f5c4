// Little-endian coding of the integers stored in the engine's files.
//
// Every integer on disk is little-endian: counts, record numbers, page
// numbers and file positions are signed 32-bit, tags and key numbers 16-bit.
// Fields are put and taken byte by byte with explicit shifts, so the file
// bytes never depend on the host's layout of a structure.
#ifndef TSFX_ENGINE_CORE_CODING_H_
#define TSFX_ENGINE_CORE_CODING_H_

#include <cstdint>

namespace tsfx::engine {

inline void PutInt32(uint8_t* p, int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  p[0] = static_cast<uint8_t>(u);
  p[1] = static_cast<uint8_t>(u >> 8);
  p[2] = static_cast<uint8_t>(u >> 16);
  p[3] = static_cast<uint8_t>(u >> 24);
}

inline int32_t GetInt32(const uint8_t* p) {
  return static_cast<int32_t>(uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
                              uint32_t{p[3]} << 24);
}

inline void PutUint16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

inline uint16_t GetUint16(const uint8_t* p) {
  return static_cast<uint16_t>(uint32_t{p[0]} | uint32_t{p[1]} << 8);
}

}  // namespace tsfx::engine

#endif  // TSFX_ENGINE_CORE_CODING_H_
