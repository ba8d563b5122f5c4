// Inspects a database made of arbitrary bytes, as tsfx-check does.
//
// Input: one options byte, then the data file, the index file, the journal
// and the saved copy, each as a 32-bit little-endian length and that many
// bytes (a length beyond the input takes what is left). Options: bit 0
// leaves the data file out, bit 1 the index file, bit 2 the journal, bit 3
// the saved copy; bit 4 expects the host's layout (else no layout).
//
// The inspection must not change a byte of any file (nor create or remove
// one), must return with the engine status reset, must call back for the
// records a rebuild drops in increasing slot order, must give every finding
// a code, a text and a file, and must leave no handle or heap block behind.
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/check/database_check.h"
#include "engine/core/status.h"
#include "fuzz/engine_fuzz_support.h"
#include "fuzz/fuzz_support.h"
#include "host/host_layout.h"

namespace tsfx::fuzz {
namespace {

constexpr const char* kExtensions[] = {"DAT", "IX", "DIA", "SAV"};
constexpr size_t kFiles = std::size(kExtensions);

// The files as placed; nullopt for one left out.
using Files = std::array<std::optional<std::string>, kFiles>;

Files PlaceFiles(const FuzzEngine& fe, InputReader& in, uint8_t options) {
  Files files;
  for (size_t i = 0; i < kFiles; ++i) {
    const std::span<const uint8_t> bytes = in.Bytes(in.Le32());
    const std::string path = fe.FileName(kExtensions[i]);
    if ((options & (1u << i)) != 0) {
      RemoveHostFile(path);
    } else {
      WriteHostFile(path, bytes);
      files[i] = std::string(bytes.begin(), bytes.end());
    }
  }
  return files;
}

bool HostFileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

void CheckFilesUnchanged(const FuzzEngine& fe, const Files& files) {
  for (size_t i = 0; i < kFiles; ++i) {
    const std::string path = fe.FileName(kExtensions[i]);
    if (!files[i]) {
      TSFX_FUZZ_CHECK(!HostFileExists(path), std::string("the check created ") + kExtensions[i]);
      continue;
    }
    TSFX_FUZZ_CHECK(HostFileExists(path), std::string("the check removed ") + kExtensions[i]);
    TSFX_FUZZ_CHECK(ReadHostFile(path) == *files[i],
                    std::string("the check changed ") + kExtensions[i]);
  }
}

}  // namespace
}  // namespace tsfx::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tsfx;  // NOLINT(build/namespaces)
  fuzz::FuzzEngine& fe = fuzz::FuzzEngine::Get();
  fuzz::InputReader in(std::span<const uint8_t>(data, size));
  const uint8_t options = in.Byte();
  const fuzz::Files files = fuzz::PlaceFiles(fe, in, options);

  engine::check::CheckOptions check_options;
  if ((options & 0x10) != 0) {
    check_options.layout = {host::kRecordLength, host::kKeyCount, host::HostKeyLayoutTable()};
  }
  int64_t last_slot = 0;
  check_options.dropped = [&last_slot](const engine::check::DroppedRecord& record) {
    TSFX_FUZZ_CHECK(record.slot > last_slot, "dropped record " + std::to_string(record.slot) +
                                                 " after " + std::to_string(last_slot));
    last_slot = record.slot;
  };
  check_options.progress = [](std::string_view, int64_t done, int64_t total) {
    TSFX_FUZZ_CHECK(done >= 0 && total >= 0,
                    "progress " + std::to_string(done) + " of " + std::to_string(total));
  };
  const engine::check::DatabaseCheck check =
      engine::check::CheckDatabase(fe.database_name(), check_options);

  TSFX_FUZZ_CHECK(engine::IsamSuccess && engine::IsamError == 0,
                  "the status is not reset: " + std::to_string(engine::IsamError));
  for (const engine::check::Finding& f : check.findings) {
    TSFX_FUZZ_CHECK(!f.code.empty() && !f.text.empty() && !f.file.empty(),
                    "a finding without a code, a text or a file: " + f.code + " " + f.text);
  }
  if (check.data.read) {
    TSFX_FUZZ_CHECK(
        check.data.live >= 0 && check.data.deleted >= 0 && check.data.suspect >= 0 &&
            check.data.live + check.data.deleted + check.data.suspect <= check.data.slots_present,
        "more records classified than the data file holds");
  }
  fuzz::CheckFilesUnchanged(fe, files);
  engine::IsamDatabase* none = nullptr;
  fe.EndInput(none);
  return 0;
}
