/*
 * Supplies the harnesses with their abort path, the test of the engine's status, the scratch
 * directory and plain host file access. The first call of ScratchDirectory makes the directory and
 * registers its removal; later calls return the same name. Failures to make the directory or write
 * a file abort, while reading or removing a missing file passes silently, so a caller that must
 * tell a missing file from an empty one has to test for it separately.
 */
#include "fuzz/fuzz_support.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "engine/core/status.h"

namespace tsfx::fuzz {

void FailCheck(const char* file, int line, const std::string& message) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, message.c_str());
  // abort runs no atexit handlers, so the scratch directory and its files remain after a failed
  // check.
  std::abort();
}

bool IsEngineCode(int16_t code) {
  using namespace engine;  // NOLINT(build/namespaces): the list below is every code
  // A code missing from this list makes CheckEngineStatus abort on a proper refusal, so the list
  // has to grow with the engine's codes.
  static constexpr int16_t kCodes[] = {
      kErrPathNotFound,
      kErrTooManyOpenFiles,
      kErrFileNotFound,
      kErrInvalidHandle,
      kErrInvalidAccess,
      kErrTooFewPageBuffers,
      kErrInsertRecordRolledBack,
      kErrRemoveRecordRolledBack,
      kErrInsertKeyRolledBack,
      kErrRemoveKeyRolledBack,
      kErrCannotOpenDatabase,
      kErrRecordTooShort,
      kErrNoMemoryForSections,
      kErrTooManyKeys,
      kErrBadKeyLength,
      kErrBadKeyCount,
      kErrShortRead,
      kErrShortWrite,
      kErrNotRegistered,
      kErrNoMemoryForHandle,
      kErrNoMemoryForRegistry,
      kErrDriveNotReady,
      kErrBadPageSize,
      kErrBadSectionHeader,
      kErrKeyTooLong,
      kErrBadRecordNumber,
      kErrDosFailure,
      kErrCannotDuplicateHandle,
      kErrJournalClose,
      kErrBadKeyNumber,
      kErrFreeChainDamaged,
      kErrDamagedIndexPage,
      kErrJournalReplay,
      kErrKeyNotFound,
      kErrDuplicateKey,
      kErrReadOnlyDosFailure,
      kErrCannotRename,
      kErrNothingToRebuild,
      kErrNoMemoryForRecord,
      kErrRecordTooLong,
      kErrNoMemoryForCopy,
      kErrRollbackReadOnly,
      kErrUnfinishedJournal,
      kErrBadDatabaseHandle,
      kErrEngineBusy,
      kErrEngineStarted,
      kErrEngineNotStarted,
      kErrStoppedByHook,
      kErrSavedCopyExists,
      kErrNameTooLong,
      kErrSavedCopyChanged,
      kErrNoMoreKeys,
      kErrKeyCountAtLimit,
  };
  // A code not listed can still pass as a log result: with the base at 9500, 9501 to 9755 are
  // accepted and 9500 itself is not.
  for (int16_t known : kCodes) {
    if (code == known) return true;
  }
  // The duplicate-key log's text I/O results.
  return code > kErrLogBase && code <= kErrLogBase + 255;
}

// Reads the engine's global status, so call it before another engine call can replace that status.
void CheckEngineStatus(const char* what) {
  if (engine::IsamSuccess) {
    TSFX_FUZZ_CHECK(engine::IsamError == 0, std::string(what) + ": success with IsamError " +
                                                std::to_string(engine::IsamError));
    return;
  }
  TSFX_FUZZ_CHECK(IsEngineCode(engine::IsamError), std::string(what) + ": IsamError " +
                                                       std::to_string(engine::IsamError) +
                                                       " is no engine code");
}

namespace {

std::string MakeScratchDirectory() {
  std::string base = "/dev/shm";
  struct stat st {};
  if (stat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || access(base.c_str(), W_OK) != 0) {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the pattern would start at the root directory.
    base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  std::string pattern = base + "/tsfx-fuzz.XXXXXX";
  // mkdtemp overwrites the six X characters in place, so pattern then holds the finished name.
  if (mkdtemp(pattern.data()) == nullptr) FailCheck(__FILE__, __LINE__, "mkdtemp " + pattern);
  return pattern;
}

void RemoveScratchDirectory() {
  // With an error_code a failed removal throws nothing; an exception leaving an exit handler would
  // terminate the process.
  std::error_code ignored;
  std::filesystem::remove_all(ScratchDirectory(), ignored);
}

}  // namespace

const std::string& ScratchDirectory() {
  static const std::string* directory = [] {
    // Never deleted, because RemoveScratchDirectory asks for the name again during exit.
    auto* made = new std::string(MakeScratchDirectory());
    std::atexit(RemoveScratchDirectory);
    return made;
  }();
  return *directory;
}

void WriteHostFile(const std::string& path, std::span<const uint8_t> bytes) {
  // O_TRUNC drops the tail of a longer file left under the same name.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  TSFX_FUZZ_CHECK(fd >= 0, "cannot write " + path);
  size_t done = 0;
  // write may accept only part of the bytes, so the rest is offered again; an empty span skips the
  // loop and leaves an empty file.
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    TSFX_FUZZ_CHECK(n > 0, "short write to " + path);
    done += static_cast<size_t>(n);
  }
  close(fd);
}

void RemoveHostFile(const std::string& path) { unlink(path.c_str()); }

std::string ReadHostFile(const std::string& path) {
  std::string bytes;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  char buffer[8192];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
  std::fclose(f);
  return bytes;
}

int OpenHandleCount(platform::DosServices& dos) {
  int open_handles = 0;
  for (int i = 0; i < platform::HostDos::kHandleCount; ++i) {
    const auto handle = static_cast<uint16_t>(platform::HostDos::kFirstHandle + i);
    const platform::DosResult r = dos.Seek(handle, platform::seek_origin::kCurrent, 0);
    // Only a refusal with kInvalidHandle counts as closed; a seek failing for another reason still
    // counts the handle as open.
    if (!r.carry || r.ax != platform::dos_error::kInvalidHandle) ++open_handles;
  }
  return open_handles;
}

}  // namespace tsfx::fuzz
