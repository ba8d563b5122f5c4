// DOS paths resolved to the host's names.
//
// Paths: "\" and "/" both separate directories; a leading drive prefix "X:"
// names the host's root directory ("C:\DB\X" is "/DB/X", "C:X" is "X" in the
// current directory). Names are code page 437 bytes, converted to host names
// and back as host_names.h says. An existing file or directory is found
// whatever the case of its name (exact match first, then a case-insensitive
// match of each component, in code page 437); a new name gets its last
// component in upper case.
//
// Names matched whatever their case must match one entry: a last name that
// two or more entries of its directory match (SAMPLE.DAT beside sample.dat),
// or a directory name that no entry matches exactly and several match
// whatever their case, fails with dos_error::kAmbiguousName, so that no
// caller ever takes one file for another.
#ifndef TSFX_PLATFORM_DOS_HOST_PATH_H_
#define TSFX_PLATFORM_DOS_HOST_PATH_H_

#include <optional>
#include <string>
#include <vector>

#include "platform/dos/dos_services.h"
#include "platform/dos/host_runner.h"

namespace tsfx::platform {

// A DOS path resolved to the host: the existing entry matching it, or the
// upper-case new name in its (existing) directory.
struct HostPath {
  std::string path;
  std::string directory;  // the host directory holding it ("." for the current one)
  bool exists = false;
  HostFileInfo info;  // of the existing entry
};

class PathResolver {
 public:
  explicit PathResolver(HostRunner& host) : host_(&host) {}

  // Fails (the DOS result to return) with 2 when nothing is named, 3 when a
  // directory is missing, kAmbiguousName, or a critical error's answer.
  std::optional<DosResult> Resolve(const std::string& dos_path, HostPath& out);

 private:
  // The host path of the directory of components [0, count), into base.
  std::optional<DosResult> ResolveDirectories(const std::vector<std::string>& components,
                                              std::string& base);
  // Finds the entry of directory whose name matches name (code page 437)
  // whatever its case; with want_directory, only a directory. matches: how
  // many entries match (of several, found is the smallest name).
  std::optional<DosResult> FindEntry(const std::string& directory, const std::string& name,
                                     bool want_directory, std::optional<std::string>& found,
                                     int& matches);

  HostRunner* host_;
};

// The host path of an existing file or directory named by a DOS path, found
// as the DOS services find it (through the real host calls); nullopt when
// nothing is there, the name is ambiguous, or the host fails.
std::optional<std::string> FindHostPath(const std::string& dos_path);

}  // namespace tsfx::platform

#endif  // TSFX_PLATFORM_DOS_HOST_PATH_H_
