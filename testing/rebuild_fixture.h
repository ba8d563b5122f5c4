// Test support for the rebuild routine: records of the host's length, the
// file images a rebuild starts from and ends with, and a fixture that runs
// RebuildDatabase in a scratch directory and records the progress calls.
#ifndef TSFX_TESTING_REBUILD_FIXTURE_H_
#define TSFX_TESTING_REBUILD_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "engine/data/database.h"
#include "engine/data/slot_class.h"
#include "engine/isam/isam.h"
#include "host/host_layout.h"
#include "rebuild/rebuild.h"
#include "testing/engine_test_support.h"
#include "testing/other_program.h"

namespace tsfx::rebuild::testing {

using Bytes = std::vector<uint8_t>;

inline constexpr int32_t kLength = host::kRecordLength;
inline constexpr int16_t kKeys = host::kKeyCount;
inline constexpr int64_t kIndexRowSize = 9206;

// A live record (first four bytes zero); its other bytes tell n apart.
inline Bytes LiveRecord(int n) {
  Bytes r(kLength);
  for (int32_t i = 4; i < kLength; ++i) r[static_cast<size_t>(i)] = static_cast<uint8_t>(n * 7 + i);
  return r;
}

// A released slot: the link to the next free slot in its first four bytes.
inline Bytes ReleasedRecord(int n, int32_t link) {
  Bytes r = LiveRecord(n);
  engine::PutInt32(r.data(), link);
  return r;
}

// A data file as the rebuild finds it: a header record it does not
// interpret (here deliberately not a valid header), then the records.
inline Bytes OldFileImage(const std::vector<Bytes>& records, size_t trailing_bytes = 0) {
  Bytes image(kLength, 0xEE);
  for (const Bytes& r : records) image.insert(image.end(), r.begin(), r.end());
  image.insert(image.end(), trailing_bytes, 0x5A);
  return image;
}

// The data file a complete rebuild writes: the header of a closed file
// holding exactly these records, then the records.
inline Bytes NewFileImage(const std::vector<Bytes>& records, int32_t key_count = kKeys) {
  Bytes image(kLength, 0);
  engine::PutInt32(&image[engine::data_header::kFirstFree], -1);
  engine::PutInt32(&image[engine::data_header::kFreeCount], 0);
  engine::PutInt32(&image[engine::data_header::kSlotCount], static_cast<int32_t>(records.size()));
  engine::PutInt32(&image[engine::data_header::kSlotSize], kLength);
  engine::PutInt32(&image[engine::data_header::kKeyCount], key_count);
  for (const Bytes& r : records) image.insert(image.end(), r.begin(), r.end());
  return image;
}

// The data file a rebuild leaves when it stopped before its copy pass
// committed: the same, but marked as not closed properly, so that the host
// application refuses it.
inline Bytes UnfinishedFileImage(const std::vector<Bytes>& records, int32_t key_count = kKeys) {
  Bytes image = NewFileImage(records, key_count);
  image[engine::data_header::kModified] = 1;
  return image;
}

// The host's filter: keeps records starting with four zero bytes, unchanged.
inline bool KeepLive(uint8_t* old_record, uint8_t* new_record, uint16_t length) {
  std::memcpy(new_record, old_record, length);
  return engine::IsLiveRecord(old_record);
}

inline std::string EmptyKey(uint8_t*, int16_t) { return {}; }

// Every file below the current directory with its bytes.
inline std::map<std::string, Bytes> DirectorySnapshot() {
  std::map<std::string, Bytes> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(".")) {
    if (entry.is_regular_file()) {
      files[entry.path().string()] = engine::testing::ReadHostFile(entry.path().string());
    }
  }
  return files;
}

using ::tsfx::testing::CaseName;

// One call of the progress hook: key number, position, count.
using HookCall = std::tuple<int16_t, int32_t, int32_t>;

class RebuildTest : public engine::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    engine::SetProgressHook(
        [this](int16_t key, int32_t position, int32_t count, uint8_t* record, uint16_t length) {
          EXPECT_EQ(length, kLength);
          hook_calls_.emplace_back(key, position, count);
          if (stop_at_ && *stop_at_ == HookCall{key, position, count}) {
            engine::Fail(engine::kErrDosFailure);
          }
          (void)record;
        });
  }

  void Rebuild(const std::string& name = "BASE", const RecordFilter& filter = KeepLive,
               const KeyBuilder& builder = EmptyKey,
               engine::KeyLayoutTable layout = HostKeyLayout()) {
    RebuildDatabase(name, kLength, kKeys, layout, kLength, builder, filter);
  }

  // The hook leaves IsamSuccess false on this call.
  void StopHookAt(HookCall call) { stop_at_ = call; }

  // Runs the rebuild, which must fail with code: at once, or, given hold,
  // while another program keeps what hold took. False when that program
  // could not take it.
  [[nodiscard]] bool RebuildFailsWith(int16_t code, const std::function<bool()>& hold) {
    auto run = [&] {
      engine::ResetStatus();
      Rebuild();
      EXPECT_ISAM_ERROR(code);
    };
    if (!hold) {
      run();
      return true;
    }
    return ::tsfx::testing::WhileAnotherProgram(hold, run);
  }

  // The hook calls of a complete rebuild with empty keys, given which old
  // records are kept: one per record read, then one per new record and key.
  static std::vector<HookCall> CompleteRunCalls(const std::vector<bool>& kept) {
    std::vector<HookCall> calls;
    int32_t count = 0;
    for (size_t i = 0; i < kept.size(); ++i) {
      if (kept[i]) ++count;
      calls.emplace_back(0, static_cast<int32_t>(i + 1), count);
    }
    for (int16_t key = 1; key <= kKeys; ++key) {
      for (int32_t j = 1; j <= count; ++j) calls.emplace_back(key, j, 0);
    }
    return calls;
  }

  std::vector<HookCall> hook_calls_;
  std::optional<HookCall> stop_at_;
};

}  // namespace tsfx::rebuild::testing

#endif  // TSFX_TESTING_REBUILD_FIXTURE_H_
