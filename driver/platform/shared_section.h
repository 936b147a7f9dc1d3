// The section shared by every process of one user that uses one scanner through this module,
// one per user, module and scanner, so that two scanners never share chip state or block each
// other while the processes using one scanner share its guard. It is a POSIX shared-memory
// object with mode 0600; when /dev/shm cannot hold it (full, read-only, or the name taken by
// another user), a file of that name in this user's private directory (PrivateStateDirectory),
// which every process of the user then joins. A process is attached to one section at a time:
// the module's own from load on, and the scanner's once FindScannerEx names one. The last
// process out removes the section, except a scanner's while the scanner is there: the next
// process then finds the scanner's state and, where the chip confirms it, skips the power-up.
//
// The first process to attach knows it is first, even when an earlier process crashed while
// attached: attaching takes an exclusive lock on the object (success means no other process
// holds it, so the module's section is zeroed) and then holds a shared lock until it leaves; a
// gate lock makes that test-and-downgrade atomic between processes.
#pragma once

#include <cstddef>
#include <string>

namespace kt::platform {

// Maps the module's section (or reuses this process's mapping). `first` tells whether no other
// process was attached, in which case the section is all zero; a scanner's section
// (AttachDeviceSection) then holds what its last process left, or zero when it is new. False when
// the section cannot be set up in either place (the reason is written to standard error, once per
// process).
bool AttachSharedSection(size_t size, void** base, bool* first);
// Moves this process to the section of the scanner at `device_path` (see DeviceSectionKey):
// gives up the current attachment and attaches the scanner's as AttachSharedSection does. When
// the scanner's section is the current one, *base is it and *first false. False when it cannot
// be set up; the current attachment is then kept. A null `device_path` names the module's own
// section.
bool AttachDeviceSection(size_t size, const char* device_path, void** base, bool* first);
// Gives up this process's attachment (the shared lock; the last process out removes the
// section); the mapping stays valid until UnmapLeftSections.
void DetachSharedSection();
// Whether the section this process leaves next (by DetachSharedSection or a move to another
// scanner's) holds a scanner's state worth keeping for the next process when it is the last one
// out; only a scanner's section that the scanner is still there for is kept.
void KeepSectionWhenLeft(bool keep);
// Unmaps the sections this process has left (the caller knows that no thread still uses them).
void UnmapLeftSections();

// What tells scanners apart, the same across restarts: a socket by its resolved path (a
// restarted daemon binds it again), a device node by its device number (two names of one node
// are one scanner), anything else by its name.
std::string DeviceSectionKey(const char* device_path);

// The object's name: "/ktscan-<uid>-<hash of the module path, the section size and the
// scanner's key>" (no key: the module's own section).
std::string SharedSectionName(size_t size, const std::string& device_key = "");

// ---- test hooks ----
// Uses `tag` in place of the module path, so tests choose whether processes share a section.
void SetSharedSectionTag(const std::string& tag);
// Off: every scanner uses the module's section (tests that set up a section's state before
// opening their device). On by default.
void SetSectionPerDevice(bool on);
// Removes the objects of the current tag, in both places: the module's section and the
// scanners' sections this process attached (tests clean up after themselves).
void RemoveSharedSection(size_t size);

}  // namespace kt::platform
