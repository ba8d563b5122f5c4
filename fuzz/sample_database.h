// A small database of the host's layout for the harnesses and the seed
// maker: records with four zero bytes and text behind them, keys on the
// first three sections deep enough to need inner pages on key 1, and a few
// records removed so that the data file has a free chain.
#ifndef TSFX_FUZZ_SAMPLE_DATABASE_H_
#define TSFX_FUZZ_SAMPLE_DATABASE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "engine/data/database.h"

namespace tsfx::fuzz {

// The key of record n in key section k, as MakeSampleDatabase inserts it.
std::string SampleKey(int k, int32_t n);

// Creates the database under name with record_count records through the
// engine (which must be started), without journaling, and closes it.
// Returns false with the engine status on failure.
bool MakeSampleDatabase(const std::string& name, int32_t record_count);

}  // namespace tsfx::fuzz

#endif  // TSFX_FUZZ_SAMPLE_DATABASE_H_
