// Built into the shared library only: the loader runs process attach and detach through the
// same entry point a Windows loader would call (reasons 1 and 0).
#include <dlfcn.h>

#include <cstdlib>

#include "ktscan/ktscan.h"
#include "platform/clock.h"

namespace {

void* ModuleBase() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&DllMain), &info) != 0 && info.dli_fbase)
        return info.dli_fbase;
    return reinterpret_cast<void*>(&DllMain);
}

void OnUnload() { DllMain(ModuleBase(), 0, nullptr); }

// Detach is an exit handler of this library: it runs at exit and at dlclose alike, before the
// library's static objects are destroyed (they were made before it was registered: this file
// is linked after every other one, and the attach and the clock build what they use lazily),
// so a scan still open is ended while everything it uses is alive.
__attribute__((constructor)) void OnLoad() {
    DllMain(ModuleBase(), 1, nullptr);
    kt::platform::PrepareClock();
    std::atexit(OnUnload);
}

}  // namespace
