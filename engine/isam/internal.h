// Steps shared by the operations of the engine's public interface, not part
// of it.
#ifndef TSFX_ENGINE_ISAM_INTERNAL_H_
#define TSFX_ENGINE_ISAM_INTERNAL_H_

#include "engine/data/database.h"

namespace tsfx::engine {

// Closes every registered database; reports the first close error.
void CloseAllDatabases();

// Detaches the pool pages, closes the files, frees the section table,
// unregisters (resetting the status), clears Signature, frees the handle;
// db := nullptr.
void ReleaseDatabase(IsamDatabase*& db);

}  // namespace tsfx::engine

#endif  // TSFX_ENGINE_ISAM_INTERNAL_H_
