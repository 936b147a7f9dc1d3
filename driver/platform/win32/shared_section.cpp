// The section shared by every process that loads ktscan.dll: a data section of the module that
// the loader maps once for all of them (readable, writable, shared). It is zero when the first
// process maps the module and lives until the last one unmaps it.
#include "platform/shared_section.h"

#include <cstdint>

namespace kt::platform {
namespace {

// Room for the driver's shared state; AttachSharedSection refuses a larger one.
constexpr size_t kSectionBytes = 256 * 1024;

// An explicit section keeps the zeros in the image (not .bss), where the loader can share them.
alignas(64) __attribute__((section("Shared"), shared)) uint8_t g_section[kSectionBytes] = {};

}  // namespace

bool AttachSharedSection(size_t size, void** base, bool* first) {
    if (size > sizeof g_section) return false;
    *base = g_section;
    *first = false;  // the loader decides; the attach count in the section tells the driver
    return true;
}

// Windows keeps the module's one section for every scanner, as the module always had.
bool AttachDeviceSection(size_t size, const char*, void** base, bool* first) {
    return AttachSharedSection(size, base, first);
}

void DetachSharedSection() {}
void UnmapLeftSections() {}
// The loader's section ends with the last process that has the module loaded.
void KeepSectionWhenLeft(bool) {}

std::string DeviceSectionKey(const char*) { return ""; }
std::string SharedSectionName(size_t, const std::string&) { return "Shared"; }
void SetSharedSectionTag(const std::string&) {}
void SetSectionPerDevice(bool) {}
void RemoveSharedSection(size_t) {}

}  // namespace kt::platform
