#include "platform/dos/host_path.h"

#include <string_view>
#include <vector>

#include "platform/codepage/cp437.h"
#include "platform/dos/host_names.h"

namespace tsfx::platform {
namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// A DOS path taken apart: drive prefix dropped, components in code page 437.
struct DosPathParts {
  bool absolute = false;
  bool ends_with_separator = false;
  std::vector<std::string> components;
};

DosPathParts SplitDosPath(const std::string& path) {
  std::string_view rest(path);
  rest = rest.substr(0, rest.find('\0'));  // an ASCIIZ name ends at its NUL
  const auto first = rest.empty() ? 0 : static_cast<unsigned char>(rest[0]);
  if (rest.size() >= 2 && rest[1] == ':' &&
      ((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z'))) {
    rest.remove_prefix(2);
  }
  DosPathParts parts;
  parts.absolute = !rest.empty() && IsSeparator(rest.front());
  parts.ends_with_separator = !rest.empty() && IsSeparator(rest.back());
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = start;
    while (end < rest.size() && !IsSeparator(rest[end])) ++end;
    if (end > start) parts.components.emplace_back(rest.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string JoinHostPath(const std::string& base, const std::string& name) {
  if (base.empty()) return name;
  if (base.back() == '/') return base + name;
  return base + "/" + name;
}

bool IsDotName(const std::string& name) { return name == "." || name == ".."; }

}  // namespace

std::optional<DosResult> PathResolver::Resolve(const std::string& dos_path, HostPath& out) {
  const DosPathParts parts = SplitDosPath(dos_path);
  if (parts.components.empty() || parts.ends_with_separator) {
    const bool nothing_named = parts.components.empty() && !parts.absolute;
    return DosError(nothing_named ? dos_error::kFileNotFound : dos_error::kPathNotFound);
  }
  std::string base = parts.absolute ? "/" : "";
  if (std::optional<DosResult> failed = ResolveDirectories(parts.components, base)) return failed;

  // The last name: the exact entry, else one matching whatever its case, else
  // a new name in upper case.
  const std::string& name = parts.components.back();
  out.directory = base.empty() ? "." : base;
  out.path = JoinHostPath(base, HostNameOf(name));
  HostOutcome stat = host_->Stat(out.path, out.info);
  if (stat.answer) return stat.answer;
  out.exists = stat.ok();
  if (IsDotName(name)) return std::nullopt;
  // Even beside an exact match, another entry matching whatever its case
  // makes the name ambiguous: once the exact one is renamed or deleted, the
  // name would find the other.
  std::optional<std::string> found;
  int matches = 0;
  if (std::optional<DosResult> failed = FindEntry(base, name, false, found, matches)) {
    return failed;
  }
  if (matches > 1) return DosError(dos_error::kAmbiguousName);
  if (out.exists) return std::nullopt;
  if (found) {
    out.path = JoinHostPath(base, *found);
    stat = host_->Stat(out.path, out.info);
    if (stat.answer) return stat.answer;
    out.exists = stat.ok();
    if (out.exists) return std::nullopt;
  }
  out.path = JoinHostPath(base, HostNameOf(Cp437ToUpper(name)));
  return std::nullopt;
}

std::optional<DosResult> PathResolver::ResolveDirectories(
    const std::vector<std::string>& components, std::string& base) {
  // Each directory: the exact name if it is a directory, else a directory
  // whose name matches whatever its case.
  for (size_t i = 0; i + 1 < components.size(); ++i) {
    const std::string& name = components[i];
    const std::string exact = JoinHostPath(base, HostNameOf(name));
    HostFileInfo info;
    HostOutcome stat = host_->Stat(exact, info);
    if (stat.answer) return stat.answer;
    if (stat.ok() && info.is_directory) {
      base = exact;
      continue;
    }
    std::optional<std::string> found;
    int matches = 0;
    if (!IsDotName(name)) {
      if (std::optional<DosResult> failed = FindEntry(base, name, true, found, matches)) {
        return failed;
      }
    }
    if (!found) return DosError(dos_error::kPathNotFound);
    if (matches > 1) return DosError(dos_error::kAmbiguousName);
    base = JoinHostPath(base, *found);
  }
  return std::nullopt;
}

std::optional<DosResult> PathResolver::FindEntry(const std::string& directory,
                                                 const std::string& name, bool want_directory,
                                                 std::optional<std::string>& found, int& matches) {
  found.reset();
  matches = 0;
  std::vector<std::string> entries;
  HostOutcome listed = host_->ListDirectory(directory.empty() ? "." : directory, entries);
  if (listed.answer) return listed.answer;
  if (!listed.ok()) return std::nullopt;  // an unreadable directory matches nothing
  const std::string wanted = Cp437ToUpper(name);
  for (const std::string& entry : entries) {
    if (IsDotName(entry)) continue;
    const std::optional<std::string> dos_name = DosNameOf(entry);
    if (!dos_name || Cp437ToUpper(*dos_name) != wanted) continue;
    if (want_directory) {
      HostFileInfo info;
      HostOutcome stat = host_->Stat(JoinHostPath(directory, entry), info);
      if (stat.answer) return stat.answer;
      if (!stat.ok() || !info.is_directory) continue;
    }
    ++matches;
    // Of several names differing only in case, the smallest is named, so
    // that the same entry is found on every call.
    if (!found || entry < *found) found = entry;
  }
  return std::nullopt;
}

std::optional<std::string> FindHostPath(const std::string& dos_path) {
  // No INT 24h handler: a critical error simply fails the lookup.
  HostRunner host(HostCalls::Real());
  host.set_vector(nullptr);
  HostPath found;
  if (PathResolver(host).Resolve(dos_path, found) || !found.exists) return std::nullopt;
  return found.path;
}

}  // namespace tsfx::platform
