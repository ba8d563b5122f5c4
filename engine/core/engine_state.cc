/*
 * Holds the engine's state and status objects; the reset clears both before storing the services.
 */
#include "engine/core/engine_state.h"

namespace tsfx::engine {

EngineState Engine;
EngineStatus Status;

void ResetEngineState(platform::DosServices* dos, platform::BoundedHeap* heap) {
  Engine = EngineState{};
  Status = EngineStatus{};
  Engine.dos = dos;
  Engine.heap = heap;
}

}  // namespace tsfx::engine
