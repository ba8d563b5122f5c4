/*
 * Translates file names both ways by one process-wide setting, read afresh on each call, so
 * changing it midway can break the round trip of names already made.
 */
#include "platform/dos/host_names.h"

#include <atomic>

#include "platform/codepage/cp437.h"

namespace tsfx::platform {
namespace {

std::atomic<HostNameCoding> coding{HostNameCoding::kUtf8};

}  // namespace

void SetHostNameCoding(HostNameCoding new_coding) { coding = new_coding; }

HostNameCoding CurrentHostNameCoding() { return coding; }

std::string HostNameOf(std::string_view dos_name) {
  if (coding == HostNameCoding::kBytes) return std::string(dos_name);
  return Cp437ToUtf8(dos_name);
}

std::optional<std::string> DosNameOf(std::string_view host_name) {
  // Never nullopt here: even bytes that are invalid UTF-8 come back unchanged.
  if (coding == HostNameCoding::kBytes) return std::string(host_name);
  return Utf8ToCp437(host_name);
}

}  // namespace tsfx::platform
