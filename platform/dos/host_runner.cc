/*
 * Turns what the host reports into DOS terms: errno values into DOS error codes, statx results
 * into HostFileInfo. Stat, Fstat and ListDirectory pass their host call to Run, which on failure
 * asks CriticalErrorFromErrno whether the error is critical and, if so, lets AnswerCriticalError
 * decide the outcome. Other errors stay errno values until HostOutcome::Failure maps them through
 * DosErrorFromErrno.
 */
#include "platform/dos/host_runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "platform/interrupt/break_state.h"

namespace tsfx::platform {
namespace {

// The code the default handler saw last; the run time's text files read it.
uint8_t last_critical_error_code = 0;

int64_t Nanoseconds(const statx_timestamp& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

void FillInfo(const struct statx& st, HostFileInfo& info) {
  info.is_directory = S_ISDIR(st.stx_mode);
  info.is_regular = S_ISREG(st.stx_mode);
  constexpr uint64_t kUnchangeable = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
  // One write bit for anyone is enough to be writable: 0444 is read-only, 0464 is not. The
  // attributes mask drops flags the file system does not report.
  info.read_only = (st.stx_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 ||
                   (st.stx_attributes & st.stx_attributes_mask & kUnchangeable) != 0;
  info.size = static_cast<off_t>(st.stx_size);
  info.stamp.device = makedev(st.stx_dev_major, st.stx_dev_minor);
  info.stamp.inode = st.stx_ino;
  info.stamp.size = st.stx_size;
  info.stamp.modified_ns = Nanoseconds(st.stx_mtime);
  // Unlike the modification time, this also moves when only the mode or owner changes.
  info.stamp.changed_ns = Nanoseconds(st.stx_ctime);
  info.access.mode = st.stx_mode & 0777u;
  info.access.owner = st.stx_uid;
  info.access.group = st.stx_gid;
}

}  // namespace

CriticalAction DefaultCriticalErrorHandler::OnCriticalError(uint8_t error_code) {
  last_critical_error_code = error_code;
  return CriticalAction::kFail;
}

uint8_t TakeLastCriticalErrorCode() {
  const uint8_t code = last_critical_error_code;
  last_critical_error_code = 0;
  return code;
}

uint16_t DosErrorFromErrno(int error_number) {
  switch (error_number) {
    case 0:
      return 0;
    case ENOENT:
      return dos_error::kFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return dos_error::kPathNotFound;
    case EMFILE:
    case ENFILE:
      return dos_error::kTooManyOpenFiles;
    case EBADF:
      return dos_error::kInvalidHandle;
    case EINVAL:
    case ENOSYS:
      return dos_error::kInvalidFunction;
    case EXDEV:
      return dos_error::kNotSameDevice;
    case EWOULDBLOCK:
      return dos_error::kSharingViolation;
    case ENOMEDIUM:
    case ENXIO:
    case ENODEV:
      // Run answers these and EIO itself, so they get here only from an errno value that did not
      // come out of Run.
      return dos_error::kDriveNotReady;
    case EIO:
      return dos_error::kGeneralFailure;
    default:
      // EACCES, EPERM, EROFS, EISDIR, EEXIST, ENOTEMPTY, EBUSY, ETXTBSY, a
      // full directory (ENOSPC outside a write): DOS refuses all of them
      // with "access denied".
      return dos_error::kAccessDenied;
  }
}

std::optional<uint8_t> CriticalErrorFromErrno(int error_number) {
  switch (error_number) {
    case ENOMEDIUM:
    case ENXIO:
    case ENODEV:
      return critical_error::kDriveNotReady;
    case EIO:
      return critical_error::kGeneralFailure;
    default:
      return std::nullopt;
  }
}

// Returning nullopt tells Run to repeat the call. An outcome returned here always carries an
// answer, so its ok() is false even after "ignore".
std::optional<HostOutcome> HostRunner::AnswerCriticalError(uint8_t code, int& retries) {
  HostOutcome answered;
  answered.answer = DosError(dos_error::kFailOnInt24);
  answered.answer->critical = code;
  const CriticalAction action =
      vector_ != nullptr ? vector_->OnCriticalError(code) : CriticalAction::kFail;
  switch (action) {
    case CriticalAction::kRetry:
      // Run keeps the count across attempts: with a limit of 3, the fourth "retry" falls through
      // to the prepared failure, after four host calls.
      if (retries++ < kMaxCriticalRetries) return std::nullopt;
      break;
    case CriticalAction::kIgnore:
      // Success with AX 0 and no carry, though the host call did nothing; the critical code still
      // travels with it.
      answered.answer = DosOk(0);
      answered.answer->critical = code;
      break;
    case CriticalAction::kAbort:
      // The call fails and the program ends like a break: after the engine
      // operation in progress, never with a database changed halfway.
      RequestAbort(kCriticalAbortExitCode);
      break;
    case CriticalAction::kFail:
      break;
  }
  return answered;
}

HostOutcome HostRunner::Stat(const std::string& path, HostFileInfo& info) {
  struct statx st {};
  HostOutcome outcome = Run([&] { return calls_->Status(AT_FDCWD, path.c_str(), 0, st); });
  // On failure or an answered critical error, info keeps what the caller had in it.
  if (outcome.ok()) FillInfo(st, info);
  return outcome;
}

HostOutcome HostRunner::Fstat(int fd, HostFileInfo& info) {
  struct statx st {};
  HostOutcome outcome = Run([&] { return calls_->Status(fd, "", AT_EMPTY_PATH, st); });
  if (outcome.ok()) FillInfo(st, info);
  return outcome;
}

HostOutcome HostRunner::ListDirectory(const std::string& directory,
                                      std::vector<std::string>& names) {
  return Run([&] { return calls_->ListDirectory(directory.c_str(), names); });
}

void HostRunner::Close(int fd) {
  // Bypasses Run because Linux frees the descriptor even on EINTR; a repeat could close another
  // file that has since received the same number.
  if (fd >= 0) (void)calls_->Close(fd);
}

}  // namespace tsfx::platform
