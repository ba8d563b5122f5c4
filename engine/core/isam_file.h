// The DOS file layer: all file access of the engine.
//
// One operation per DOS file service. Each DOS-calling operation records the
// call's AX value in LastDosFunction while LastDosError is 0, makes the call,
// runs CheckCriticalError (a pending "drive not ready" wins over the call's
// own error), and on carry records LastDosError (if 0) and maps the DOS error
// to an engine code through the operation's own table; anything not listed
// gives kErrDosFailure. Operations return IsamSuccess for the caller's
// convenience.
//
// A name that several directory entries match whatever their case fails
// every operation with kErrAmbiguousName; a DOS call for which the host had
// no memory (DOS error 8) fails with kErrNoHostMemory.
//
// Block reads and writes take any 32-bit length and are done in pieces of at
// most 65520 bytes, as DOS allows. A positioned transfer that would run past
// 2^31 - 1 fails (kErrShortRead for a read, kErrShortWrite for a write)
// without touching the file, instead of wrapping round; only the read at a
// 64-bit position, for the tools that look at whole files, reaches the
// 2^32 - 1 the DOS file pointer holds.
#ifndef TSFX_ENGINE_CORE_ISAM_FILE_H_
#define TSFX_ENGINE_CORE_ISAM_FILE_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/dos/dos_services.h"

namespace tsfx::engine {

inline constexpr int kMaxPathLength = 64;
inline constexpr int16_t kClosedHandle = -1;
inline constexpr int32_t kBlockPiece = 65520;  // largest piece of a block transfer
inline constexpr int32_t kZeroBufferSize = 1536;
// The longest file the engine can address: positions are signed 32-bit.
inline constexpr int64_t kMaxFileLength = 0x7FFFFFFF;

// Whether `length` bytes from position `first` lie within a file of at most
// kMaxFileLength bytes: positions on disk are signed 32-bit.
constexpr bool PositionFits(int64_t first, int64_t length) {
  return first >= 0 && length >= 0 && first + length <= kMaxFileLength;
}

// The largest file the file layer can read to its end: the DOS file pointer
// holds 32 bits. A larger file is beyond the engine's reach.
inline constexpr int64_t kLargestReadableFile = (int64_t{1} << 32) - 1;

// A DOS file handle with its path.
struct IsamFile {
  int16_t Handle = kClosedHandle;
  std::array<char, kMaxPathLength + 1> Path{};  // ASCIIZ

  std::string path() const { return std::string(Path.data()); }
  bool is_open() const { return Handle != kClosedHandle; }
};

// Path := name cut to 64 characters; Handle := -1. No DOS call.
void InitFile(IsamFile& file, std::string_view name);

// Get attributes (4300h). A failure is no error: false with the status kept,
// but LastDosError and LastDosFunction are recorded as usual (a critical
// error, and an ambiguous name, are still reported).
bool FileExists(IsamFile& file);
// The same, with the attributes (platform::attribute) when it exists.
bool FileAttributes(IsamFile& file, uint16_t& attributes);
bool FileExistsByName(std::string_view name);

// 5700h, the host's stamp of the file by path: 2 -> kErrFileNotFound,
// 3 -> kErrPathNotFound.
[[nodiscard]] bool GetFileStamp(IsamFile& file, platform::FileStamp& stamp);

// 3Ch: 3 -> kErrPathNotFound, 4 -> kErrTooManyOpenFiles.
[[nodiscard]] bool CreateFile(IsamFile& file);
// 3Dh, AL = (readOnly ? 0 : 2) | (shared ? 40h : 0): 2 -> kErrFileNotFound,
// 3 -> kErrPathNotFound, 4 -> kErrTooManyOpenFiles, 12 -> kErrInvalidAccess.
[[nodiscard]] bool OpenFile(IsamFile& file, bool shared, bool readOnly);
// 3Eh: 6 -> kErrInvalidHandle. Handle := -1 on success.
bool CloseFile(IsamFile& file);
// 41h: 2 -> kErrFileNotFound, 3 -> kErrPathNotFound.
bool DeleteFile(IsamFile& file);
// 56h: 2 -> kErrFileNotFound, 3 and 17 -> kErrPathNotFound. Path is not
// changed.
[[nodiscard]] bool RenameFile(IsamFile& file, std::string_view new_name);
// 4200h: 6 -> kErrInvalidHandle.
[[nodiscard]] bool SeekFile(IsamFile& file, int32_t position);
// 4202h: size := DX:AX (stored before the carry test); 6 -> kErrInvalidHandle.
// The position is left at the end.
[[nodiscard]] bool FileSize(IsamFile& file, int32_t& size);
// The size of an open file in 64 bits, from the host's stamp of it (the
// seek to the end holds only 32). Codes: GetFileStamp's.
[[nodiscard]] bool FileSize64(IsamFile& file, int64_t& size);
// 3Fh: got := AX; 6 -> kErrInvalidHandle.
[[nodiscard]] bool ReadFile(IsamFile& file, void* buffer, uint16_t count, uint16_t& got);
// ReadFile; got != count -> kErrShortRead.
[[nodiscard]] bool ReadExact(IsamFile& file, void* buffer, uint16_t count);
// 40h: 6 -> kErrInvalidHandle; written != count -> kErrShortWrite.
[[nodiscard]] bool WriteFile(IsamFile& file, const void* buffer, uint16_t count);

// Seek, then transfer count bytes in pieces of at most 65520.
[[nodiscard]] bool ReadAt(IsamFile& file, int32_t position, int32_t count, void* buffer);
// Reads count bytes at a 64-bit position (up to kLargestReadableFile): the
// DOS file pointer is unsigned, so a position beyond 2 GiB is handed to the
// seek as its 32 bits. Codes: kErrShortRead (also for a range beyond the
// reach), ReadAt's.
[[nodiscard]] bool ReadAtPosition(IsamFile& file, int64_t position, int32_t count, void* buffer);
[[nodiscard]] bool WriteAt(IsamFile& file, int32_t position, int32_t count, const void* buffer);
// Writes count zero bytes at position in pieces of 1536; a rest of 0 bytes is
// a DOS write of length 0, which sets the file's length to the position.
[[nodiscard]] bool WriteZerosAt(IsamFile& file, int32_t position, int32_t count);

// 67h: makes sure count more files can be open at once; 4 ->
// kErrTooManyOpenFiles. Nothing stays open.
[[nodiscard]] bool SetHandleCount(uint16_t count);

// Takes the lease of the open file, which the host grants only while no
// other open of the file exists anywhere: leased := whether it is held
// (false where no lease can be had: nothing is known then). 6 ->
// kErrInvalidHandle, 32 -> kErrFileInUse.
[[nodiscard]] bool LeaseFile(IsamFile& file, bool& leased);
// broken := another open of the file came since LeaseFile took its lease
// (the lease was let go at once). 6 -> kErrInvalidHandle.
[[nodiscard]] bool LeaseBroken(IsamFile& file, bool& broken);

// The access (mode, owner, group) of the file by path: 2 ->
// kErrFileNotFound, 3 -> kErrPathNotFound.
[[nodiscard]] bool GetFileAccess(IsamFile& file, platform::FileAccess& access);
// Gives the file by path that access, its owner and group where this
// program may: 2 -> kErrFileNotFound, 3 -> kErrPathNotFound.
[[nodiscard]] bool SetFileAccess(IsamFile& file, const platform::FileAccess& access);

// Commits the file to disk: with commit available, service 68h (recording
// nothing, no critical-error check); otherwise (or if it fails) duplicate the
// handle and close the duplicate (done := true). If the duplicate cannot be
// made: done := false, and with no_reopen the layer fails with
// kErrCannotDuplicateHandle, else it closes the file and opens it again (read
// and write, not shared).
[[nodiscard]] bool CommitFile(IsamFile& file, bool& done, bool no_reopen);

}  // namespace tsfx::engine

#endif  // TSFX_ENGINE_CORE_ISAM_FILE_H_
