// The threads runtime linked statically into ktscan.dll (winpthreads) makes, the first time a
// thread reaches it (already while the module loads: the unwinder's registration of the
// module's frames goes through pthread_once), a record for that thread: a TLS slot of its own,
// an event and a duplicate of the thread's handle. It frees a record only when its thread
// ends, and never gives the slot back (a known mingw-w64 fault): a host that loads and unloads
// the module runs out of TLS slots after about a thousand loads and aborts. At unload the
// calling thread's record is ended as the runtime ends it for a thread that exits, and the
// slot is given back; the C++ runtime's emergency exception pool (a few kilobytes made at load)
// is freed as well.
#include "platform/runtime_cleanup.h"

#include <pthread.h>
#include <windows.h>

extern "C" {
// winpthreads' own thread-detach hook (its TLS callback) and the record of a thread.
extern PIMAGE_TLS_CALLBACK __xl_f;
void* __pth_gpointer_locked(pthread_t id);
}
namespace __gnu_cxx {
// The C++ runtime's release of its emergency exception pool (made at load, never freed).
void __freeres() noexcept;
}  // namespace __gnu_cxx

namespace kt::platform {
namespace {

constexpr DWORD kTlsSlots = 1088;  // TLS_MINIMUM_AVAILABLE and the expansion slots

// The runtime's slot: the one that holds this thread's record.
DWORD RuntimeSlot(const void* record) {
    for (DWORD i = 0; i < kTlsSlots; ++i)
        if (TlsGetValue(i) == record) return i;
    return TLS_OUT_OF_INDEXES;
}

}  // namespace

void ReleaseRuntimeOnUnload(void* instance) {
    // Only for the module itself being unloaded: a program with the driver linked in keeps
    // using its runtime.
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(&ReleaseRuntimeOnUnload), &self) ||
        self != static_cast<HMODULE>(instance) || self == GetModuleHandleW(nullptr))
        return;
    __gnu_cxx::__freeres();
    void* record = __pth_gpointer_locked(pthread_self());
    if (record == nullptr || __xl_f == nullptr) return;
    const DWORD slot = RuntimeSlot(record);
    if (slot == TLS_OUT_OF_INDEXES) return;
    __xl_f(nullptr, DLL_THREAD_DETACH, nullptr);  // closes the record's handles, clears the slot
    TlsFree(slot);
}

}  // namespace kt::platform
