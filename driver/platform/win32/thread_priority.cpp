/*
 * Lifts the calling thread two levels above its process's priority class.
 */
#include "platform/thread_priority.h"

#include <windows.h>

namespace kt::platform {

// Best effort: a refusal goes unreported and the priority stays unchanged.
void RaiseThreadPriority() { SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST); }

}  // namespace kt::platform
