/*
 * Holds the process's single scan state, built on the first call.
 */
#include "engine/engine_state.h"

namespace kt {

EngineProcess& Engine() {
    static EngineProcess engine;
    return engine;
}

}  // namespace kt
