# Installs the build into a fresh prefix, then builds consumer/consumer.c against the installed
# files twice: with pkg-config, and with find_package(ktscan); C_COMPILER and CONSUMER_FLAGS
# (the sanitizer of the build, if any) come from the build. Each program must run and print
# what the capability record holds.
file(REMOVE_RECURSE ${WORK_DIR})
set(PREFIX ${WORK_DIR}/prefix)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
file(GLOB libdirs ${PREFIX}/lib ${PREFIX}/lib64 ${PREFIX}/lib/*-linux-gnu)
set(LIBDIR "")
foreach(d ${libdirs})
  if(EXISTS ${d}/pkgconfig/ktscan.pc)
    set(LIBDIR ${d})
  endif()
endforeach()
if(LIBDIR STREQUAL "")
  message(FATAL_ERROR "no ktscan.pc installed under ${PREFIX}")
endif()
# The library carries its SONAME, and the link names it.
execute_process(COMMAND readelf -d ${LIBDIR}/libktscan.so OUTPUT_VARIABLE dyn)
if(NOT dyn MATCHES "SONAME[^\n]*libktscan\\.so\\.1")
  message(FATAL_ERROR "libktscan.so has no SONAME libktscan.so.1:\n${dyn}")
endif()
# The tools come with it, and the installed daemon runs.
foreach(tool ktscan ktscan-sim)
  if(NOT EXISTS ${PREFIX}/bin/${tool})
    message(FATAL_ERROR "${tool} is not installed in ${PREFIX}/bin")
  endif()
endforeach()
execute_process(COMMAND ${PREFIX}/bin/ktscan-sim --help RESULT_VARIABLE rc OUTPUT_VARIABLE help)
if(NOT rc EQUAL 0 OR NOT help MATCHES "control PATH COMMAND")
  message(FATAL_ERROR "the installed ktscan-sim --help failed (${rc}):\n${help}")
endif()
# The server's systemd unit runs the installed ktscan.
set(UNIT ${PREFIX}/lib/systemd/system/ktscan-serve.service)
if(NOT EXISTS ${UNIT})
  message(FATAL_ERROR "ktscan-serve.service is not installed in ${PREFIX}/lib/systemd/system")
endif()
file(STRINGS ${UNIT} exec REGEX "^ExecStart=")
if(NOT exec STREQUAL "ExecStart=${PREFIX}/bin/ktscan serve $KTSCAN_SERVE_OPTIONS")
  message(FATAL_ERROR "ktscan-serve.service starts '${exec}'")
endif()
set(EXPECTED "BRIXA KT-30872P 5104x7016 600")

# 1. pkg-config
set(ENV{PKG_CONFIG_PATH} ${LIBDIR}/pkgconfig)
execute_process(COMMAND pkg-config --cflags --libs ktscan OUTPUT_VARIABLE flags
                RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pkg-config does not know ktscan")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
separate_arguments(extra UNIX_COMMAND "${CONSUMER_FLAGS}")
execute_process(COMMAND ${C_COMPILER} ${extra} ${SOURCE_DIR}/consumer/consumer.c ${flags}
                        -o ${WORK_DIR}/consumer-pc RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building with pkg-config flags failed")
endif()
set(ENV{LD_LIBRARY_PATH} ${LIBDIR})
execute_process(COMMAND ${WORK_DIR}/consumer-pc OUTPUT_VARIABLE out RESULT_VARIABLE rc
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0 OR NOT out STREQUAL EXPECTED)
  message(FATAL_ERROR "pkg-config build printed '${out}' (status ${rc}), expected '${EXPECTED}'")
endif()

# 2. find_package(ktscan)
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/consumer -B ${WORK_DIR}/consumer-build
                        -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_C_COMPILER=${C_COMPILER}
                        "-DCMAKE_C_FLAGS=${CONSUMER_FLAGS}"
                        "-DCMAKE_EXE_LINKER_FLAGS=${CONSUMER_FLAGS}"
                        RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring with find_package(ktscan) failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/consumer-build RESULT_VARIABLE rc
                OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building with find_package(ktscan) failed")
endif()
execute_process(COMMAND ${WORK_DIR}/consumer-build/consumer OUTPUT_VARIABLE out RESULT_VARIABLE rc
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0 OR NOT out STREQUAL EXPECTED)
  message(FATAL_ERROR "find_package build printed '${out}' (status ${rc}), expected '${EXPECTED}'")
endif()
message(STATUS "packaging: both builds print '${out}'")
