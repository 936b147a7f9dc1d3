#include "platform/runtime_cleanup.h"

namespace kt::platform {

// The system's C++ runtime is shared by every module: nothing of it belongs to this one.
void ReleaseRuntimeOnUnload(void* /*instance*/) {}

}  // namespace kt::platform
