/*
 * Refuses every PNG on Windows, leaving the file and image untouched.
 */
#include "sim/image_readers.h"

namespace ktsim {

bool ReadPng(FILE*, uint64_t, Image*, std::string* error) {
    if (error) *error = "PNG documents are not read in the Windows build (use PNM)";
    return false;
}

}  // namespace ktsim
