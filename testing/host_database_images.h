// What the end-to-end tests compare the programs' files with: every file
// under a directory with its bytes, and the data file a rebuild makes of an
// old one (the host's 221-byte records, five keys).
#ifndef TSFX_TESTING_HOST_DATABASE_IMAGES_H_
#define TSFX_TESTING_HOST_DATABASE_IMAGES_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/data/slot_class.h"
#include "testing/host_files.h"

namespace tsfx::testing {

// Every regular file under a directory with its bytes, by relative path.
inline std::map<std::string, std::vector<uint8_t>> Snapshot(const std::string& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::vector<uint8_t>> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) {
      files[fs::relative(entry.path(), dir).string()] = ReadHostFile(entry.path().string());
    }
  }
  return files;
}

// The live records of an old data file behind a closed header: what a
// rebuild makes of it.
inline std::vector<uint8_t> RebuiltDataFile(const std::vector<uint8_t>& old_file) {
  constexpr size_t kRecordLength = 221;
  std::vector<uint8_t> image(kRecordLength, 0);
  uint32_t count = 0;
  for (size_t at = kRecordLength; at + kRecordLength <= old_file.size(); at += kRecordLength) {
    const uint8_t* record = &old_file[at];
    if (!engine::IsLiveRecord(record)) continue;
    image.insert(image.end(), record, record + kRecordLength);
    ++count;
  }
  const uint32_t header[] = {0xFFFFFFFFu, 0, count, kRecordLength, 5};
  for (size_t f = 0; f < 5; ++f) {
    for (size_t i = 0; i < 4; ++i) image[4 * f + i] = static_cast<uint8_t>(header[f] >> (8 * i));
  }
  return image;
}

}  // namespace tsfx::testing

#endif  // TSFX_TESTING_HOST_DATABASE_IMAGES_H_
