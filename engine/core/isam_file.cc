/*
 * Turns the DOS file services into operations that return success or failure and leave the reason
 * in the engine status. Most hand their call to DosCall, which notes the function, checks for a
 * critical error and maps the DOS error; FileAttributes, FileSize and CommitFile go through such
 * steps by hand because they treat the result or a failure differently. The positioned transfers
 * check the range, seek once and then move piece after piece, relying on the file pointer to
 * advance. Engine.dos must be set before a DOS call is made, and a file needs its path from
 * InitFile before it is created or opened.
 */
#include "engine/core/isam_file.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "engine/core/engine_state.h"
#include "engine/core/status.h"

namespace tsfx::engine {
namespace {

using platform::DosResult;
namespace dos_error = platform::dos_error;

// One row of an operation's table; DosCall takes the first row whose dos_error equals the returned
// AX.
struct ErrorMapping {
  uint16_t dos_error;
  int16_t code;
};

// AX values of the services, as recorded in LastDosFunction.
constexpr uint16_t kAxGetAttributes = 0x4300;
constexpr uint16_t kAxCreate = 0x3C00;
constexpr uint16_t kAxOpen = 0x3D00;
constexpr uint16_t kAxClose = 0x3E00;
constexpr uint16_t kAxRead = 0x3F00;
constexpr uint16_t kAxWrite = 0x4000;
constexpr uint16_t kAxDelete = 0x4100;
constexpr uint16_t kAxSeekStart = 0x4200;
constexpr uint16_t kAxSeekEnd = 0x4202;
constexpr uint16_t kAxDuplicate = 0x4500;
constexpr uint16_t kAxRename = 0x5600;
constexpr uint16_t kAxGetFileStamp = 0x5700;
constexpr uint16_t kAxSetHandleCount = 0x6700;
// The host's own services, numbered after their nearest DOS kin: the lease
// after the locks of 5Ch, the access after the attributes of 43h.
constexpr uint16_t kAxTakeLease = 0x5C00;
constexpr uint16_t kAxLeaseState = 0x5C01;
// The same value as kAxGetAttributes, so LastDosFunction alone does not tell the two services
// apart.
constexpr uint16_t kAxGetAccess = 0x4300;
constexpr uint16_t kAxSetAccess = 0x4301;

// Reads count bytes from the file's position in pieces DOS can take.
bool ReadInPieces(IsamFile& file, int32_t count, void* buffer) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  // The rest is at most 65520 here, so it fits the 16-bit count: 70000 bytes go as 65520 and 4480.
  // A count of 0 still makes one read of length 0.
  while (count > kBlockPiece) {
    if (!ReadExact(file, bytes, kBlockPiece)) return false;
    count -= kBlockPiece;
    bytes += kBlockPiece;
  }
  return ReadExact(file, bytes, static_cast<uint16_t>(count));
}

// Must run before the call's NoteError. Once an error is noted both values stand still, so they
// keep describing the same call: after a failed read (3F00h, error 6), a later close changes
// neither.
void NoteFunction(uint16_t ax) {
  if (LastDosError == 0) LastDosFunction = ax;
}

void NoteError(uint16_t error) {
  if (LastDosError == 0) LastDosError = error;
}

// How each operation maps DOS errors; anything not listed gives
// kErrDosFailure.
constexpr ErrorMapping kCreateErrors[] = {{dos_error::kPathNotFound, kErrPathNotFound},
                                          {dos_error::kTooManyOpenFiles, kErrTooManyOpenFiles}};
constexpr ErrorMapping kOpenErrors[] = {{dos_error::kFileNotFound, kErrFileNotFound},
                                        {dos_error::kPathNotFound, kErrPathNotFound},
                                        {dos_error::kTooManyOpenFiles, kErrTooManyOpenFiles},
                                        {dos_error::kInvalidAccessCode, kErrInvalidAccess}};
constexpr ErrorMapping kDeleteErrors[] = {{dos_error::kFileNotFound, kErrFileNotFound},
                                          {dos_error::kPathNotFound, kErrPathNotFound}};
// Serves the stamp and also both access services, which likewise go by path.
constexpr ErrorMapping kStampErrors[] = {{dos_error::kFileNotFound, kErrFileNotFound},
                                         {dos_error::kPathNotFound, kErrPathNotFound}};
constexpr ErrorMapping kRenameErrors[] = {{dos_error::kFileNotFound, kErrFileNotFound},
                                          {dos_error::kPathNotFound, kErrPathNotFound},
                                          {dos_error::kNotSameDevice, kErrPathNotFound}};
// Close, seek, read and write.
constexpr ErrorMapping kHandleErrors[] = {{dos_error::kInvalidHandle, kErrInvalidHandle}};
constexpr ErrorMapping kHandleCountErrors[] = {
    {dos_error::kTooManyOpenFiles, kErrTooManyOpenFiles}};
constexpr ErrorMapping kLeaseErrors[] = {{dos_error::kInvalidHandle, kErrInvalidHandle},
                                         {dos_error::kSharingViolation, kErrFileInUse}};

// The common frame of a DOS-calling operation. Returns true when the call
// succeeded; on failure the status carries the mapped code.
template <typename Call>
bool DosCall(uint16_t ax, std::span<const ErrorMapping> mapping, DosResult& result, Call call) {
  NoteFunction(ax);
  result = call(*Engine.dos);
  // Tested before the carry, so a critical error ends the operation even if the call itself
  // succeeded, and the call's own AX is then not noted here.
  if (CheckCriticalError()) return false;
  if (!result.carry) return true;
  NoteError(result.ax);
  // These two are tested ahead of the table, so no operation's table has to list them.
  if (result.ax == dos_error::kAmbiguousName) return Fail(kErrAmbiguousName);
  if (result.ax == dos_error::kInsufficientMemory) return Fail(kErrNoHostMemory);
  for (const ErrorMapping& m : mapping) {
    if (m.dos_error == result.ax) return Fail(m.code);
  }
  return Fail(kErrDosFailure);
}

}  // namespace

void InitFile(IsamFile& file, std::string_view name) {
  const size_t length = std::min<size_t>(name.size(), kMaxPathLength);
  // Path has one byte more than the longest name, so filling it first leaves a terminating zero
  // even after a name cut to 64 characters. A handle still open in file is forgotten, not closed.
  file.Path.fill(0);
  std::memcpy(file.Path.data(), name.data(), length);
  file.Handle = kClosedHandle;
}

// Does not use DosCall, because a plain failure such as a missing file must return false without
// setting an error through Fail. The attributes are written only on success.
bool FileAttributes(IsamFile& file, uint16_t& attributes) {
  NoteFunction(kAxGetAttributes);
  DosResult r = Engine.dos->GetAttributes(file.path());
  if (CheckCriticalError()) return false;
  if (r.carry) {
    NoteError(r.ax);
    // Which of the files is meant cannot be told: no caller may go on as
    // if there were none.
    if (r.ax == dos_error::kAmbiguousName) return Fail(kErrAmbiguousName);
    if (r.ax == dos_error::kInsufficientMemory) return Fail(kErrNoHostMemory);
    return false;
  }
  attributes = r.ax;
  return true;
}

// False means either no such file or a reported failure; the caller tells them apart by the
// status.
bool FileExists(IsamFile& file) {
  uint16_t attributes = 0;
  return FileAttributes(file, attributes);
}

bool GetFileStamp(IsamFile& file, platform::FileStamp& stamp) {
  DosResult r;
  return DosCall(kAxGetFileStamp, kStampErrors, r,
                 [&](auto& dos) { return dos.GetFileStamp(file.path(), stamp); });
}

bool SetHandleCount(uint16_t count) {
  DosResult r;
  return DosCall(kAxSetHandleCount, kHandleCountErrors, r,
                 [&](auto& dos) { return dos.SetHandleCount(count); });
}

bool LeaseFile(IsamFile& file, bool& leased) {
  DosResult r;
  const uint16_t handle = static_cast<uint16_t>(file.Handle);
  if (!DosCall(kAxTakeLease, kLeaseErrors, r, [&](auto& dos) { return dos.TakeLease(handle); })) {
    return false;
  }
  // A call without carry whose AX is not 1 is still a success: the lease was just not granted.
  leased = r.ax == 1;
  return true;
}

bool LeaseBroken(IsamFile& file, bool& broken) {
  DosResult r;
  const uint16_t handle = static_cast<uint16_t>(file.Handle);
  if (!DosCall(kAxLeaseState, kLeaseErrors, r,
               [&](auto& dos) { return dos.GetLeaseState(handle); })) {
    return false;
  }
  // Any state other than kBroken reads as not broken.
  broken = r.ax == platform::lease_state::kBroken;
  return true;
}

bool GetFileAccess(IsamFile& file, platform::FileAccess& access) {
  DosResult r;
  return DosCall(kAxGetAccess, kStampErrors, r,
                 [&](auto& dos) { return dos.GetFileAccess(file.path(), access); });
}

bool SetFileAccess(IsamFile& file, const platform::FileAccess& access) {
  DosResult r;
  return DosCall(kAxSetAccess, kStampErrors, r,
                 [&](auto& dos) { return dos.SetFileAccess(file.path(), access); });
}

bool FileExistsByName(std::string_view name) {
  IsamFile file;
  InitFile(file, name);
  return FileExists(file);
}

bool CreateFile(IsamFile& file) {
  DosResult r;
  if (!DosCall(kAxCreate, kCreateErrors, r,
               [&](auto& dos) { return dos.Create(file.path(), 0); })) {
    return false;
  }
  // DosCall passes AX back through r. The handle is stored only on success, so a failed create
  // leaves the old value in place.
  file.Handle = static_cast<int16_t>(r.ax);
  return true;
}

bool OpenFile(IsamFile& file, bool shared, bool readOnly) {
  // The mode is also the low byte of the noted AX: a shared open for reading and writing is
  // recorded as 3D42h.
  const uint8_t mode = static_cast<uint8_t>(
      (readOnly ? platform::open_mode::kReadOnly : platform::open_mode::kReadWrite) |
      (shared ? platform::open_mode::kShareDenyNone : 0));
  DosResult r;
  if (!DosCall(static_cast<uint16_t>(kAxOpen | mode), kOpenErrors, r,
               [&](auto& dos) { return dos.Open(file.path(), mode); })) {
    return false;
  }
  file.Handle = static_cast<int16_t>(r.ax);
  return true;
}

bool CloseFile(IsamFile& file) {
  DosResult r;
  if (!DosCall(kAxClose, kHandleErrors, r,
               [&](auto& dos) { return dos.Close(static_cast<uint16_t>(file.Handle)); })) {
    return false;
  }
  // Reached only when the close succeeded; after a failure the handle keeps its value and is_open
  // still says true.
  file.Handle = kClosedHandle;
  return true;
}

bool DeleteFile(IsamFile& file) {
  DosResult r;
  return DosCall(kAxDelete, kDeleteErrors, r, [&](auto& dos) { return dos.Delete(file.path()); });
}

bool RenameFile(IsamFile& file, std::string_view new_name) {
  // Cut to the same length as InitFile cuts a path, so a long name means the same file in both
  // places.
  const std::string target(new_name.substr(0, kMaxPathLength));
  DosResult r;
  return DosCall(kAxRename, kRenameErrors, r,
                 [&](auto& dos) { return dos.Rename(file.path(), target); });
}

bool SeekFile(IsamFile& file, int32_t position) {
  DosResult r;
  return DosCall(kAxSeekStart, kHandleErrors, r, [&](auto& dos) {
    return dos.Seek(static_cast<uint16_t>(file.Handle), platform::seek_origin::kStart, position);
  });
}

bool FileSize(IsamFile& file, int32_t& size) {
  NoteFunction(kAxSeekEnd);
  DosResult r =
      Engine.dos->Seek(static_cast<uint16_t>(file.Handle), platform::seek_origin::kEnd, 0);
  // Joins the high and low halves: DX 1 and AX 86A0h give 65536 + 34464 = 100000. This runs before
  // the error tests, so size is overwritten on failure too.
  size = static_cast<int32_t>((static_cast<uint32_t>(r.dx) << 16) | r.ax);
  if (CheckCriticalError()) return false;
  if (!r.carry) return true;
  NoteError(r.ax);
  return Fail(r.ax == dos_error::kInvalidHandle ? kErrInvalidHandle : kErrDosFailure);
}

bool ReadFile(IsamFile& file, void* buffer, uint16_t count, uint16_t& got) {
  DosResult r;
  if (!DosCall(kAxRead, kHandleErrors, r, [&](auto& dos) {
        return dos.Read(static_cast<uint16_t>(file.Handle),
                        std::span<uint8_t>(static_cast<uint8_t*>(buffer), count));
      })) {
    return false;
  }
  // Fewer bytes than asked is no error here, as at the end of the file; ReadExact is the one that
  // refuses it.
  got = r.ax;
  return true;
}

bool ReadExact(IsamFile& file, void* buffer, uint16_t count) {
  uint16_t got = 0;
  if (!ReadFile(file, buffer, count, got)) return false;
  if (got != count) return Fail(kErrShortRead);
  return true;
}

bool WriteFile(IsamFile& file, const void* buffer, uint16_t count) {
  DosResult r;
  if (!DosCall(kAxWrite, kHandleErrors, r, [&](auto& dos) {
        return dos.Write(static_cast<uint16_t>(file.Handle),
                         std::span<const uint8_t>(static_cast<const uint8_t*>(buffer), count));
      })) {
    return false;
  }
  // DOS reports a full disk without carry, by writing fewer bytes than asked, so the count has to
  // be compared.
  if (r.ax != count) return Fail(kErrShortWrite);
  return true;
}

bool ReadAt(IsamFile& file, int32_t position, int32_t count, void* buffer) {
  // The sum is made in 64 bits and cannot wrap: position 2147483000 with 647 bytes just fits, with
  // 648 it fails before the seek.
  if (!PositionFits(position, count)) return Fail(kErrShortRead);
  if (!SeekFile(file, position)) return false;
  return ReadInPieces(file, count, buffer);
}

bool ReadAtPosition(IsamFile& file, int64_t position, int32_t count, void* buffer) {
  if (position < 0 || count < 0 || position + count > kLargestReadableFile + 1) {
    return Fail(kErrShortRead);
  }
  // The seek takes the position's 32 bits: DOS reads them as unsigned.
  if (!SeekFile(file, static_cast<int32_t>(static_cast<uint32_t>(position)))) return false;
  return ReadInPieces(file, count, buffer);
}

bool FileSize64(IsamFile& file, int64_t& size) {
  platform::FileStamp stamp;
  if (!GetFileStamp(file, stamp)) return false;
  // The cap keeps the conversion from an unsigned size from turning negative. Unlike FileSize, no
  // seek is made here.
  size = static_cast<int64_t>(std::min<uint64_t>(stamp.size, INT64_MAX));
  return true;
}

bool WriteAt(IsamFile& file, int32_t position, int32_t count, const void* buffer) {
  if (!PositionFits(position, count)) return Fail(kErrShortWrite);
  if (!SeekFile(file, position)) return false;
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  // The test must stay strict: with >=, a count of exactly 65520 would leave a rest of 0, and a
  // DOS write of length 0 cuts the file off at the current position. If a later piece fails, the
  // earlier ones stay written.
  while (count > kBlockPiece) {
    if (!WriteFile(file, bytes, kBlockPiece)) return false;
    count -= kBlockPiece;
    bytes += kBlockPiece;
  }
  return WriteFile(file, bytes, static_cast<uint16_t>(count));
}

bool WriteZerosAt(IsamFile& file, int32_t position, int32_t count) {
  static constexpr std::array<uint8_t, kZeroBufferSize> kZeros{};
  if (!PositionFits(position, count)) return Fail(kErrShortWrite);
  if (!SeekFile(file, position)) return false;
  // Strict for the same reason as in WriteAt: 3072 bytes go as two writes of 1536 with no empty
  // write after them, and 4000 go as 1536, 1536 and 928.
  while (count > kZeroBufferSize) {
    if (!WriteFile(file, kZeros.data(), kZeroBufferSize)) return false;
    count -= kZeroBufferSize;
  }
  return WriteFile(file, kZeros.data(), static_cast<uint16_t>(count));
}

bool CommitFile(IsamFile& file, bool& done, bool no_reopen) {
  const auto handle = static_cast<uint16_t>(file.Handle);
  // When commit is not available the service is not called at all; when it fails, its error is
  // dropped and the duplicate is tried instead.
  if (Engine.commit_available && !Engine.dos->Commit(handle).carry) {
    done = true;
    return true;
  }
  NoteFunction(kAxDuplicate);
  DosResult dup = Engine.dos->Duplicate(handle);
  if (CheckCriticalError()) {
    // The commit's own critical error is reported; a duplicate made all the
    // same is not left open.
    if (!dup.carry) {
      // The status is kept across CloseFile, whose own outcome would otherwise take the place of
      // the critical error.
      const StatusKeeper failure;
      IsamFile duplicate = file;
      duplicate.Handle = static_cast<int16_t>(dup.ax);
      CloseFile(duplicate);
      failure.Restore();
    }
    return false;
  }
  if (!dup.carry) {
    // Closing a duplicate makes DOS write out the file's buffers and directory entry. The handle
    // goes into a copy because CloseFile resets the one it is given, and file must stay open. done
    // stays true even if this close fails.
    done = true;
    IsamFile duplicate = file;
    duplicate.Handle = static_cast<int16_t>(dup.ax);
    return CloseFile(duplicate);
  }
  NoteError(dup.ax);
  done = false;
  if (no_reopen) return Fail(kErrCannotDuplicateHandle);
  // Closing the file itself has the same effect as closing a duplicate, but done remains false.
  // The reopened file starts at position 0 and may have a new handle; if the open fails, file is
  // left closed.
  if (!CloseFile(file)) return false;
  return OpenFile(file, /*shared=*/false, /*readOnly=*/false);
}

}  // namespace tsfx::engine
