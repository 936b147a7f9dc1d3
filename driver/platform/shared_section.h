// The section shared by every process of one user that loads this module: a POSIX
// shared-memory object with mode 0600. The first process to attach finds it zeroed, even when
// an earlier process crashed while attached: attaching takes an exclusive lock on the object
// (success means no other process holds it, so the section is zeroed) and then holds a shared
// lock until detach; a gate lock makes that test-and-downgrade atomic between processes.
#pragma once

#include <cstddef>
#include <string>

namespace kt::platform {

// Maps the section (or reuses this process's mapping). `first` tells whether no other process
// was attached, in which case the section is all zero. False when the section cannot be set up
// (for example an object of that name owned by another user).
bool AttachSharedSection(size_t size, void** base, bool* first);
// Gives up this process's attachment (the shared lock); the mapping stays valid until exit.
void DetachSharedSection();

// The object's name: "/ktscan-<uid>-<hash of the module path and section size>".
std::string SharedSectionName(size_t size);

// ---- test hooks ----
// Uses `tag` in place of the module path, so tests choose whether processes share a section.
void SetSharedSectionTag(const std::string& tag);
// Removes the objects of the current name (tests clean up after themselves).
void RemoveSharedSection(size_t size);

}  // namespace kt::platform
