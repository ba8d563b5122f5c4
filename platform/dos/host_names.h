// How the host's file names hold the characters of DOS names (code page
// 437). Where the locale is UTF-8 or code page 437, a host name is the UTF-8
// of the DOS name, so that "É" typed in either finds the same file. In any
// other locale (the C locale among them) the host's names are plain bytes
// whose characters nobody can tell, and a name typed there must find the file
// of exactly those bytes: the DOS name's bytes are the host name's bytes.
//
// The program chooses once, before the first name is looked up; every host
// name the DOS services make or read passes through these two calls.
#ifndef TSFX_PLATFORM_DOS_HOST_NAMES_H_
#define TSFX_PLATFORM_DOS_HOST_NAMES_H_

#include <optional>
#include <string>
#include <string_view>

namespace tsfx::platform {

enum class HostNameCoding {
  kUtf8,   // the default
  kBytes,  // a host name is the DOS name's bytes
};

void SetHostNameCoding(HostNameCoding coding);
HostNameCoding CurrentHostNameCoding();

// The host name of a DOS name.
std::string HostNameOf(std::string_view dos_name);

// The DOS name of a host name; nullopt when no DOS name is it (invalid
// UTF-8, or a character code page 437 does not have).
std::optional<std::string> DosNameOf(std::string_view host_name);

}  // namespace tsfx::platform

#endif  // TSFX_PLATFORM_DOS_HOST_NAMES_H_
