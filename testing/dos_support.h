// Test support for the DOS services and the layers right above them: the
// scratch directory, host file helpers on strings, a child-process runner,
// and matchers for DOS results.
#ifndef TSFX_TESTING_DOS_SUPPORT_H_
#define TSFX_TESTING_DOS_SUPPORT_H_

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "platform/dos/dos_services.h"
#include "testing/host_files.h"

namespace tsfx::platform {

inline void PrintTo(const DosResult& r, std::ostream* os) {
  *os << (r.carry ? "carry, DOS error " : "ok, AX ") << r.ax;
  if (r.dx != 0) *os << " DX " << r.dx;
}

// The call succeeded (carry clear).
MATCHER(DosOk, "succeeds") {
  (void)result_listener;
  return !arg.carry;
}
// The call succeeded with AX = ax.
MATCHER_P(DosAx, ax, "succeeds with AX " + ::testing::PrintToString(ax)) {
  (void)result_listener;
  return !arg.carry && arg.ax == ax;
}
// The call failed with DOS error code.
MATCHER_P(DosFails, code, "fails with DOS error " + ::testing::PrintToString(code)) {
  (void)result_listener;
  return arg.carry && arg.ax == code;
}

namespace testing {

using ::tsfx::testing::ScratchDirectory;

// The DOS form of a host path: "/tmp/x/A.DAT" is "C:\tmp\x\A.DAT".
inline std::string DosPathOf(std::string host_path) {
  std::replace(host_path.begin(), host_path.end(), '/', '\\');
  return "C:" + host_path;
}

inline std::string ReadHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteHostFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline int64_t HostFileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// The names in a host directory, sorted.
inline std::vector<std::string> HostNames(const std::string& directory = ".") {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Runs body in a forked child process and returns its exit code (-1 when it
// did not exit normally). The child ends with _exit, running no test teardown.
inline int RunInChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace testing
}  // namespace tsfx::platform

#endif  // TSFX_TESTING_DOS_SUPPORT_H_
