// What the fuzzing harnesses share: a private scratch directory for the
// files of one input, the check that a refusal is an engine code, and the
// checks that nothing of one input is left behind for the next (open
// handles, heap blocks).
//
// A failed check prints what was wrong and aborts, so that libFuzzer keeps
// the input as a crash.
#ifndef TSFX_FUZZ_FUZZ_SUPPORT_H_
#define TSFX_FUZZ_FUZZ_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/dos/host_dos.h"

namespace tsfx::fuzz {

// Prints the message with its place and aborts.
[[noreturn]] void FailCheck(const char* file, int line, const std::string& message);

#define TSFX_FUZZ_CHECK(condition, message)                                   \
  do {                                                                        \
    if (!(condition)) ::tsfx::fuzz::FailCheck(__FILE__, __LINE__, (message)); \
  } while (false)

// True for a code named in engine/core/status.h (the log's 9500 + n among
// them).
bool IsEngineCode(int16_t code);

// After an engine call: IsamSuccess, or IsamError an engine code; aborts
// otherwise. what names the call in the message.
void CheckEngineStatus(const char* what);

// A directory of its own for the process, made once (on /dev/shm when there
// is one, so that the engine's commits cost nothing), and removed at exit.
const std::string& ScratchDirectory();

// Host files of the scratch directory, written and read past the DOS
// services: the input's bytes go in as they are.
void WriteHostFile(const std::string& path, std::span<const uint8_t> bytes);
void RemoveHostFile(const std::string& path);
std::string ReadHostFile(const std::string& path);

// The number of DOS handles open in the services (a handle is open when a
// seek on it is not refused with "invalid handle"; a seek costs no host
// call).
int OpenHandleCount(platform::DosServices& dos);

// Takes bytes off the front of an input.
class InputReader {
 public:
  explicit InputReader(std::span<const uint8_t> input) : input_(input) {}

  bool empty() const { return input_.empty(); }
  size_t remaining() const { return input_.size(); }
  uint8_t Byte() {
    if (input_.empty()) return 0;
    const uint8_t b = input_[0];
    input_ = input_.subspan(1);
    return b;
  }
  uint32_t Le32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t{Byte()} << (8 * i);
    return v;
  }
  // Up to n bytes.
  std::span<const uint8_t> Bytes(size_t n) {
    if (n > input_.size()) n = input_.size();
    std::span<const uint8_t> taken = input_.first(n);
    input_ = input_.subspan(n);
    return taken;
  }
  std::span<const uint8_t> Rest() { return Bytes(input_.size()); }

 private:
  std::span<const uint8_t> input_;
};

}  // namespace tsfx::fuzz

#endif  // TSFX_FUZZ_FUZZ_SUPPORT_H_
