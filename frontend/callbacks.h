// The front end's state during a run and the two callbacks it hands the
// rebuild routine.
//
// KeepLiveRecord is the record filter: it drops a record whose first four
// bytes are not all zero (a released slot holds its chain link there),
// copies every other record unchanged and writes the running count at the
// start of the progress line. ShowKeyProgress is the key builder: it answers
// every record and key number with an empty key, so no key is stored, and
// uses its calls to show that the index prebuild runs: a skimming message on
// the first call, a halfway message around the middle of the pass, and a
// spinner in column 1. Nothing they write ends a line.
#ifndef TSFX_FRONTEND_CALLBACKS_H_
#define TSFX_FRONTEND_CALLBACKS_H_

#include <cstdint>
#include <string>

#include "engine/isam/isam.h"
#include "frontend/host_layout.h"
#include "platform/console/console.h"

namespace tsfx::frontend {

// The program-wide variables of one run, all zero at start.
struct FrontEndState {
  explicit FrontEndState(platform::Console& console_in) : console(console_in) {}

  platform::Console& console;
  std::string DatabaseName;
  uint8_t Answer = 0;
  int32_t RecordsAdded = 0;  // records kept by KeepLiveRecord
  int32_t KeyCalls = 0;      // calls of ShowKeyProgress
  engine::KeyLayoutTable KeyLayoutTable{};
};

// The record filter. Copies kRecordLength bytes whatever length says.
bool KeepLiveRecord(FrontEndState& state, const uint8_t* old_record, uint8_t* new_record,
                    uint16_t length);

// The key builder: always the empty key.
std::string ShowKeyProgress(FrontEndState& state, const uint8_t* record, int16_t key_number);

}  // namespace tsfx::frontend

#endif  // TSFX_FRONTEND_CALLBACKS_H_
