#include "engine/core/engine_state.h"

namespace tsfx::engine {

EngineState Engine;

void ResetEngineState(platform::DosServices* dos, platform::BoundedHeap* heap) {
  Engine = EngineState{};
  Engine.dos = dos;
  Engine.heap = heap;
}

}  // namespace tsfx::engine
