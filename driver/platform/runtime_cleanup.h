// What the language runtime linked into the module keeps for the module and does not give back
// when the module is unloaded.
#pragma once

namespace kt::platform {

// Called last when the module `instance` is unloaded while the process goes on (FreeLibrary,
// dlclose): gives back what the runtime took for the calling thread. Nothing when the driver is
// linked into a program (its runtime lives as long as the program), nor on POSIX.
void ReleaseRuntimeOnUnload(void* instance);

}  // namespace kt::platform
