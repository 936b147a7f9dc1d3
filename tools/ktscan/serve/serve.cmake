# `ktscan serve`: part of the tool's core library, on cpp-httplib (Debian's build, which needs
# its own compile definitions), pugixml and avahi-client.
find_package(PkgConfig REQUIRED)
pkg_check_modules(CPPHTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET GLOBAL pugixml)
pkg_check_modules(AVAHI_CLIENT REQUIRED IMPORTED_TARGET GLOBAL avahi-client)
set(KTSCAN_SERVE_SOURCES
  serve/access_control.cpp
  serve/escl_documents.cpp
  serve/escl_routes.cpp
  serve/job_table.cpp
  serve/mdns_advert.cpp
  serve/page_ocr.cpp
  serve/page_pipe.cpp
  serve/scan_settings.cpp
  serve/scan_ticket.cpp
  serve/scanner_host.cpp
  serve/scanner_icon.cpp
  serve/serve_command.cpp
  serve/serve_options.cpp
  serve/service_uuid.cpp
  serve/web_routes.cpp
)
set(KTSCAN_SERVE_LIBS PkgConfig::CPPHTTPLIB PkgConfig::PUGIXML PkgConfig::AVAHI_CLIENT)
target_sources(ktscan_cli_core PRIVATE ${KTSCAN_SERVE_SOURCES})
target_include_directories(ktscan_cli_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/serve)
target_link_libraries(ktscan_cli_core PUBLIC ${KTSCAN_SERVE_LIBS})

# The systemd unit, installed with the tool under the prefix's lib/systemd/system (systemd
# reads /usr/local's too), naming the ktscan of the prefix it is installed into.
set(KTSCAN_SERVE_UNIT_IN ${CMAKE_CURRENT_SOURCE_DIR}/serve/ktscan-serve.service.in)
set(KTSCAN_SERVE_UNIT ${CMAKE_CURRENT_BINARY_DIR}/ktscan-serve.service)
install(CODE "
  set(KTSCAN_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  configure_file(\"${KTSCAN_SERVE_UNIT_IN}\" \"${KTSCAN_SERVE_UNIT}\" @ONLY)
  file(INSTALL \"${KTSCAN_SERVE_UNIT}\"
    DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
")
