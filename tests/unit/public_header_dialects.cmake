# The public header as hosts include it: alone in C89, C99 and C11 and in C++98, C++11 and
# C++20 (warnings are errors), and in a host that is itself a module with a DllMain of its own.
# C_COMPILER, CXX_COMPILER, INCLUDE_DIR and WORK_DIR come from the build.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
file(WRITE ${WORK_DIR}/alone.c "#include \"ktscan/ktscan.h\"\nint host_uses(void) { return (int)sizeof(ScanParameter); }\n")
# The usual Windows signature (BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID)) in plain types.
file(WRITE ${WORK_DIR}/own_dllmain.c
  "#include \"ktscan/ktscan.h\"\n"
  "#ifdef _WIN32\n#define HOST_CALL __stdcall\n#else\n#define HOST_CALL\n#endif\n"
  "#ifdef __cplusplus\nextern \"C\"\n#endif\n"
  "int HOST_CALL DllMain(void* module, unsigned long reason, void* reserved);\n"
  "int HOST_CALL DllMain(void* module, unsigned long reason, void* reserved) {\n"
  "    (void)module; (void)reason; (void)reserved; return FindScannerEx(\"usb\") >= 0;\n}\n")
configure_file(${WORK_DIR}/alone.c ${WORK_DIR}/alone.cpp COPYONLY)
configure_file(${WORK_DIR}/own_dllmain.c ${WORK_DIR}/own_dllmain.cpp COPYONLY)
set(failures "")
foreach(case c89:c c99:c c11:c c++98:cpp c++11:cpp c++20:cpp)
  string(REPLACE ":" ";" parts ${case})
  list(GET parts 0 std)
  list(GET parts 1 ext)
  if(ext STREQUAL "c")
    set(compiler ${C_COMPILER})
  else()
    set(compiler ${CXX_COMPILER})
  endif()
  foreach(unit alone own_dllmain)
    execute_process(COMMAND ${compiler} -std=${std} -pedantic-errors -Wall -Wextra -Werror
                            -fsyntax-only -I${INCLUDE_DIR} ${WORK_DIR}/${unit}.${ext}
                    RESULT_VARIABLE rc ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      string(APPEND failures "-std=${std} ${unit}.${ext}:\n${err}\n")
    endif()
  endforeach()
endforeach()
if(NOT failures STREQUAL "")
  message(FATAL_ERROR "the public header does not compile:\n${failures}")
endif()
