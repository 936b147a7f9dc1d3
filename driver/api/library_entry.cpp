// Built into the shared library only: the loader runs process attach and detach through the
// same entry point a Windows loader would call (reasons 1 and 0).
#include <dlfcn.h>

#include "ktscan/ktscan.h"

namespace {

void* ModuleBase() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&DllMain), &info) != 0 && info.dli_fbase)
        return info.dli_fbase;
    return reinterpret_cast<void*>(&DllMain);
}

__attribute__((constructor)) void OnLoad() { DllMain(ModuleBase(), 1, nullptr); }
__attribute__((destructor)) void OnUnload() { DllMain(ModuleBase(), 0, nullptr); }

}  // namespace
