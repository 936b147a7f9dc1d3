# The web page of `ktscan serve` and what serves it, in the tool's core library: the page's
# files become one generated source (embed.cmake, rebuilt when any of them changes); the
# collected pages are kept and encoded by the page store.
set(KTSCAN_WEB_FILES index.html style.css app.js icon.svg)
set(KTSCAN_WEB_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/web_assets_data.cpp)
set(web_dir ${CMAKE_CURRENT_SOURCE_DIR}/web)
string(REPLACE ";" "," web_names "${KTSCAN_WEB_FILES}")
list(TRANSFORM KTSCAN_WEB_FILES PREPEND ${web_dir}/ OUTPUT_VARIABLE web_paths)
add_custom_command(OUTPUT ${KTSCAN_WEB_SOURCE}
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${web_dir} -DOUTPUT=${KTSCAN_WEB_SOURCE}
          -DFILES=${web_names} -P ${web_dir}/embed.cmake
  DEPENDS ${web_paths} ${web_dir}/embed.cmake
  COMMENT "Embedding the web page" VERBATIM)

# The page's files as a library of their own, so that every build of the tool's sources (also
# the tests' virtual-clock build) links the same generated file.
add_library(ktscan_web_assets STATIC ${KTSCAN_WEB_SOURCE} serve/web_assets.cpp)
target_include_directories(ktscan_web_assets PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/serve)

find_package(nlohmann_json REQUIRED)
target_sources(ktscan_cli_core PRIVATE
  serve/web_settings.cpp
  serve/web_messages.cpp
  serve/page_image.cpp
  serve/page_store.cpp
  serve/page_output.cpp)
target_link_libraries(ktscan_cli_core PUBLIC ktscan_web_assets nlohmann_json::nlohmann_json)
