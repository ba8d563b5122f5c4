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
//
// On a terminal every call writes at once, byte for byte. When the output
// goes to a file or a pipe, the running count and the spinner are written at
// most a few times a second after a first burst, while the messages, the
// count as it stands when the key pass begins and the last spinner frame are
// always written: a log of a large rebuild stays a few kilobytes and says the
// same things. A call that shows nothing builds no text; the coarse clock is
// looked at on every 16th call only. FlushProgress writes what pacing held
// back, so that a log ends with the lines a terminal shows.
//
// Neither callback lets an exception out into the rebuild: when the memory
// for the screen's text runs out, the record in hand is still kept, and
// the run is ended as a break ends it (through the engine's exit handler,
// at the next engine call, with kExitFailed) with a notice on standard
// error.
#ifndef TSFX_FRONTEND_CALLBACKS_H_
#define TSFX_FRONTEND_CALLBACKS_H_

#include <chrono>
#include <cstdint>
#include <string>

#include "engine/isam/isam.h"
#include "host/host_layout.h"
#include "platform/console/console.h"

namespace tsfx::frontend {

// Paced progress: a burst of writes at once, then one more per interval.
inline constexpr int kProgressBurst = 32;
inline constexpr std::chrono::milliseconds kProgressInterval{250};

// Says when paced progress may be written: a token bucket that holds
// kProgressBurst writes at the start and gains one every interval (up to
// kProgressBurst again), so a short run is written in full and a long one
// a few times a second. The coarse clock is looked at once every
// kCallsPerLook calls only, so the calls cost next to nothing.
class ProgressPacer {
 public:
  static constexpr int kCallsPerLook = 16;

  // Without the clock the bucket gains writes only through Tick (for tests
  // that decide when time passes).
  explicit ProgressPacer(bool clock = true) : clock_(clock) {}

  // True when something may be written now (a write is then taken).
  bool Due() {
    if (clock_ && ++calls_since_look_ >= kCallsPerLook) {
      calls_since_look_ = 0;
      LookAtTheClock();
    }
    if (writes_ <= 0) return false;
    --writes_;
    return true;
  }

  // One more write, up to the burst.
  void Tick() {
    if (writes_ < kProgressBurst) ++writes_;
  }

 private:
  // One Tick for every interval passed since the last one.
  void LookAtTheClock();

  bool clock_;
  int writes_ = kProgressBurst;
  int calls_since_look_ = 0;
  int64_t last_tick_ns_ = -1;  // -1 until the clock was first looked at
};

// The program-wide variables of one run, all zero at start.
struct FrontEndState {
  explicit FrontEndState(platform::Console& console_in, bool progress_clock = true)
      : console(console_in), pacer(progress_clock) {}

  // Whether progress is paced: the console's output is no terminal.
  bool Paced() {
    if (paced < 0) paced = console.OutputIsTerminal() ? 0 : 1;
    return paced != 0;
  }

  platform::Console& console;
  std::string DatabaseName;
  uint8_t Answer = 0;
  int32_t RecordsAdded = 0;  // records kept by KeepLiveRecord
  int32_t KeyCalls = 0;      // calls of ShowKeyProgress
  engine::KeyLayoutTable KeyLayoutTable{};

  int8_t paced = -1;           // -1 until the first callback asks
  bool count_pending = false;  // paced: RecordsAdded is not yet written
  bool frame_pending = false;  // paced: the last spinner frame is not yet written
  ProgressPacer pacer;
};

// The record filter. Copies kRecordLength bytes whatever length says.
bool KeepLiveRecord(FrontEndState& state, const uint8_t* old_record, uint8_t* new_record,
                    uint16_t length);

// The key builder: always the empty key.
std::string ShowKeyProgress(FrontEndState& state, const uint8_t* record, int16_t key_number);

// Writes what paced progress held back: the count as it stands and the last
// spinner frame. Called before any text that follows the rebuild.
void FlushProgress(FrontEndState& state);

}  // namespace tsfx::frontend

#endif  // TSFX_FRONTEND_CALLBACKS_H_
