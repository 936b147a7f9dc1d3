# Cross build of the 32-bit Windows module with Debian's mingw-w64 (g++-mingw-w64-i686). The
# posix thread model of the compiler provides std::thread and std::mutex (winpthreads, linked
# statically, so ktscan.dll needs no DLL beyond the system's). Programs built here run under wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
# SSE2 arithmetic instead of the x87 unit: the same rounding as the 64-bit Linux build, so a
# calibration gives the same tables whether it is used at once or read back from the cache.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")
# The files a release ships (ktscan.dll, ktscan.exe, ktscan-sim.exe): without debug information,
# and marked for the oldest Windows whose kernel has every function they import (CancelIoEx and
# GetTickCount64 came with Windows Vista, 6.0; the linker's default claims 4.0).
set(KTSCAN_RELEASE_LINK_OPTIONS -Wl,--strip-debug -Wl,--major-subsystem-version,6
    -Wl,--minor-subsystem-version,0 -Wl,--major-os-version,6 -Wl,--minor-os-version,0)
