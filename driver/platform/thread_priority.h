// The system part of a worker thread: its priority.
#pragma once

namespace kt::platform {

// Raises the calling thread to the highest normal (not real-time) priority the system allows;
// stays at the default when the system refuses.
void RaiseThreadPriority();

}  // namespace kt::platform
