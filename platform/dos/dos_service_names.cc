/*
 * Gives each DOS service a short readable name, with its function number where DOS has one.
 */
#include "platform/dos/dos_services.h"

namespace tsfx::platform {

const char* DosServiceName(DosService service) {
  // There is no default label, so a compiler that warns about unhandled enumerators points here
  // when a service is added.
  switch (service) {
    case DosService::kCreate:
      return "Create(3Ch)";
    case DosService::kOpen:
      return "Open(3Dh)";
    case DosService::kClose:
      return "Close(3Eh)";
    case DosService::kRead:
      return "Read(3Fh)";
    case DosService::kWrite:
      return "Write(40h)";
    case DosService::kDelete:
      return "Delete(41h)";
    case DosService::kSeek:
      return "Seek(42h)";
    case DosService::kGetAttributes:
      return "GetAttributes(4300h)";
    case DosService::kDuplicate:
      return "Duplicate(45h)";
    case DosService::kRename:
      return "Rename(56h)";
    case DosService::kCommit:
      return "Commit(68h)";
    case DosService::kGetTime:
      return "GetTime(2Ch)";
    case DosService::kGetVersion:
      return "GetVersion(30h)";
    case DosService::kGetFileStamp:
      return "GetFileStamp(5700h)";
    case DosService::kSetHandleCount:
      return "SetHandleCount(67h)";
    case DosService::kTakeLease:
      return "TakeLease";
    case DosService::kGetLeaseState:
      return "GetLeaseState";
    case DosService::kGetFileAccess:
      return "GetFileAccess";
    case DosService::kSetFileAccess:
      return "SetFileAccess";
  }
  // Reached only by a value outside the enumerators, which run from 0 to 18, such as a cast from
  // 19. The result is thus never null, and being a string literal it is not the caller's to free.
  return "?";
}

}  // namespace tsfx::platform
