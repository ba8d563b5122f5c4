// The host application's database layout: one definition for the program,
// the checker, the dump tools, the sample-database maker, the benchmarks and
// the tests.
//
// Records of 221 bytes; five keys of lengths 30, 15, 8, 20 and 30, all
// allowing duplicates; entries 6 to 8 of the key table stay empty. A record
// whose first four bytes are not all zero is deleted.
#ifndef TSFX_HOST_HOST_LAYOUT_H_
#define TSFX_HOST_HOST_LAYOUT_H_

#include <cstdint>

#include "engine/data/key_layout.h"

namespace tsfx::host {

inline constexpr int32_t kRecordLength = 221;
inline constexpr int16_t kKeyCount = 5;

constexpr engine::KeyLayoutTable HostKeyLayoutTable() {
  engine::KeyLayoutTable table{};
  table[0] = {30, true};
  table[1] = {15, true};
  table[2] = {8, true};
  table[3] = {20, true};
  table[4] = {30, true};
  return table;
}

}  // namespace tsfx::host

#endif  // TSFX_HOST_HOST_LAYOUT_H_
