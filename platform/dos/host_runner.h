// How the DOS services make a host call: through the HostCalls table,
// repeated on EINTR, with a critical error (a missing medium or device, an
// I/O error) passed to the INT 24h handler chain, whose answer becomes the
// DOS result of the whole call. Every host call of the services, data,
// metadata and locks alike, is made by HostRunner::Run.
#ifndef TSFX_PLATFORM_DOS_HOST_RUNNER_H_
#define TSFX_PLATFORM_DOS_HOST_RUNNER_H_

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/dos/dos_services.h"
#include "platform/dos/host_calls.h"

namespace tsfx::platform {

// The run time's own INT 24h handler: records the code and answers "fail".
class DefaultCriticalErrorHandler : public CriticalErrorHandler {
 public:
  CriticalAction OnCriticalError(uint8_t error_code) override;
};

// The code of the last critical error that reached the default handler of
// any HostDos, 0 when none; reading clears it. The process has one such code,
// as DOS's run time had: HostDos::TakeCriticalErrorCode reads this one.
uint8_t TakeLastCriticalErrorCode();

// Maps an errno value to the DOS error a DOS program would have been given.
uint16_t DosErrorFromErrno(int error_number);

// The DOS critical-error code of a host error DOS would have raised as a
// critical error (ENOMEDIUM, ENXIO, ENODEV: drive not ready; EIO: general
// failure); nullopt for every other error.
std::optional<uint8_t> CriticalErrorFromErrno(int error_number);

inline DosResult DosOk(uint16_t ax, uint16_t dx = 0) { return {false, ax, dx}; }
inline DosResult DosError(uint16_t code) { return {true, code, 0}; }

// What a host call gave: a value, an errno, or the INT 24h chain's answer
// to a critical error (already the DOS result of the whole call).
struct HostOutcome {
  int64_t value = 0;
  int error = 0;
  std::optional<DosResult> answer;
  bool ok() const { return error == 0 && !answer; }
  // The DOS result of a failed outcome.
  DosResult Failure() const { return answer ? *answer : DosError(DosErrorFromErrno(error)); }
};

// What the host tells of a file or directory.
struct HostFileInfo {
  bool is_directory = false;
  bool is_regular = false;
  // No write permission for anyone, or a file no one may change (immutable
  // or append-only).
  bool read_only = false;
  off_t size = 0;
  FileStamp stamp;
  FileAccess access;
};

class HostRunner {
 public:
  // How often "retry" repeats a host call that raised a critical error.
  static constexpr int kMaxCriticalRetries = 3;

  // The INT 24h vector starts at the run time's own handler.
  explicit HostRunner(HostCalls& calls) : calls_(&calls) {}
  HostRunner(const HostRunner&) = delete;
  HostRunner& operator=(const HostRunner&) = delete;

  HostCalls& calls() const { return *calls_; }
  CriticalErrorHandler* vector() const { return vector_; }
  void set_vector(CriticalErrorHandler* handler) { vector_ = handler; }
  void restore_default_vector() { vector_ = &default_handler_; }

  // Runs call (returning the host call's value, or -1 with errno set):
  // again on EINTR, and a critical error through the INT 24h chain.
  template <typename Call>
  HostOutcome Run(Call call);

  // statx of a path, and of an open descriptor.
  HostOutcome Stat(const std::string& path, HostFileInfo& info);
  HostOutcome Fstat(int fd, HostFileInfo& info);
  HostOutcome ListDirectory(const std::string& directory, std::vector<std::string>& names);
  // Releases the descriptor whatever close reports (never retried).
  void Close(int fd);

 private:
  // The outcome of a critical error: the chain's answer, or another try.
  std::optional<HostOutcome> AnswerCriticalError(uint8_t code, int& retries);

  DefaultCriticalErrorHandler default_handler_;
  CriticalErrorHandler* vector_ = &default_handler_;
  HostCalls* calls_;
};

template <typename Call>
HostOutcome HostRunner::Run(Call call) {
  int retries = 0;
  for (;;) {
    errno = 0;
    const int64_t value = call();
    HostOutcome outcome;
    if (value >= 0) {
      outcome.value = value;
      return outcome;
    }
    outcome.error = errno;
    if (outcome.error == EINTR) continue;
    const std::optional<uint8_t> code = CriticalErrorFromErrno(outcome.error);
    if (!code) return outcome;
    if (std::optional<HostOutcome> answered = AnswerCriticalError(*code, retries)) {
      return *answered;
    }
  }
}

}  // namespace tsfx::platform

#endif  // TSFX_PLATFORM_DOS_HOST_RUNNER_H_
