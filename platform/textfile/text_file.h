// Text files of the run time: what the duplicate-key log is written with.
//
// A TextFile writes through the DOS services it is given, so faults injected
// there reach it too. Every operation leaves a pending I/O result in the run
// time's one process-wide slot, which IoResult() reads and clears. Once a
// result is pending, further operations on text files do nothing until it is
// read, as in the classic run time. Numbers: the DOS error of a failed create
// or open (2, 3, 4, 5, ...), 101 for a disk write error (a short write: the
// disk is full), 103 for a file that is not open, and 150 + the DOS
// critical-error code for a critical error (152: drive not ready), the code
// taken from the same DOS services (TakeCriticalErrorCode).
#ifndef TSFX_PLATFORM_TEXTFILE_TEXT_FILE_H_
#define TSFX_PLATFORM_TEXTFILE_TEXT_FILE_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/dos/dos_services.h"

namespace tsfx::platform {

inline constexpr uint16_t kIoDiskWriteError = 101;
inline constexpr uint16_t kIoFileNotOpen = 103;
inline constexpr uint16_t kIoCriticalErrorBase = 150;

// Reads and clears the pending I/O result (0 = none).
uint16_t IoResult();
// Sets the pending I/O result unless one is pending already.
void SetIoResult(uint16_t result);

class TextFile {
 public:
  explicit TextFile(DosServices* dos) : dos_(dos) {}
  TextFile(const TextFile&) = delete;
  TextFile& operator=(const TextFile&) = delete;
  ~TextFile();  // closes an open file, result ignored

  // Creates the file (replacing an existing one) and opens it for writing.
  void Rewrite(const std::string& path);
  // Text and raw bytes are written as they are (no conversion, any byte).
  void Write(std::string_view text);
  void WriteBytes(std::span<const uint8_t> bytes);
  // CR LF.
  void WriteLineEnd();
  void Close();
  bool IsOpen() const { return handle_.has_value(); }

 private:
  void WriteRaw(const uint8_t* data, size_t size);
  // The I/O result of a DOS call that set carry.
  uint16_t IoResultOf(const DosResult& failed);
  // Drops the critical-error code a call before this one may have left.
  void ForgetCriticalError();

  DosServices* dos_;
  std::optional<uint16_t> handle_;
};

}  // namespace tsfx::platform

#endif  // TSFX_PLATFORM_TEXTFILE_TEXT_FILE_H_
