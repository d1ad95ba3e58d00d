/*
 * Provides the process's one shared RuntimeState, created on the first call.
 */
#include "cmd/connector/runtime/runtime_state.h"

namespace scanlume::runtime {

RuntimeState& processRuntimeState() {
  static RuntimeState state;
  return state;
}

}  // namespace scanlume::runtime
