# The desktop shell: GTK 3 + WebKitGTK 4.1 around the core, the UI build and
# its embedding into the executable.
#
#   MERROWVANE_BUILD_UI     run `npm run build` in ui/ (ON); OFF for quick
#                           builds, which embed MERROWVANE_UI_DIST when set or
#                           else a one-page placeholder UI
#   MERROWVANE_UI_DIST      a built UI folder to embed instead of building one
#   MERROWVANE_TEST_PROGRAM also build merrowvane-test: the program with the
#                           test-only hooks (queued dialog answers, a synthetic
#                           drop) for the smoke suite; the program itself never
#                           carries them
option(MERROWVANE_BUILD_UI "Build the UI with npm and embed it" ON)
set(MERROWVANE_UI_DIST "" CACHE PATH "A built UI folder to embed instead of building one")
option(MERROWVANE_TEST_PROGRAM "Also build merrowvane-test, the program with test-only hooks" ON)

pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
pkg_check_modules(ARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)

set(SHELL_GEN_DIR ${CMAKE_BINARY_DIR}/generated)

# The generator of the embedded tables (build-time tool).
add_executable(mv-embed-ui tools/embed_ui.cpp)
target_link_libraries(mv-embed-ui PRIVATE PkgConfig::BROTLIENC PkgConfig::OPENSSL)

# Which folder of UI files goes into the program, and what produces it.
set(UI_SOURCE_DIR ${CMAKE_SOURCE_DIR}/ui)
if(MERROWVANE_UI_DIST)
  set(UI_DIST_DIR ${MERROWVANE_UI_DIST})
  file(GLOB_RECURSE UI_DIST_DEPENDS CONFIGURE_DEPENDS ${UI_DIST_DIR}/*)
  message(STATUS "Merrowvane UI: embedding ${UI_DIST_DIR}")
elseif(MERROWVANE_BUILD_UI AND EXISTS ${UI_SOURCE_DIR}/package.json)
  set(UI_DIST_DIR ${CMAKE_BINARY_DIR}/ui-dist)
  set(UI_STAMP ${CMAKE_BINARY_DIR}/ui-dist.stamp)
  file(GLOB_RECURSE UI_INPUTS CONFIGURE_DEPENDS
    ${UI_SOURCE_DIR}/src/* ${UI_SOURCE_DIR}/public/*)
  list(FILTER UI_INPUTS EXCLUDE REGEX "\\.test\\.tsx?$")
  foreach(f index.html package.json package-lock.json vite.config.ts tsconfig.json
            tailwind.config.js postcss.config.js)
    if(EXISTS ${UI_SOURCE_DIR}/${f})
      list(APPEND UI_INPUTS ${UI_SOURCE_DIR}/${f})
    endif()
  endforeach()
  add_custom_command(
    OUTPUT ${UI_STAMP}
    COMMAND ${CMAKE_COMMAND} -DUI_DIR=${UI_SOURCE_DIR} -DOUT_DIR=${UI_DIST_DIR} -DSTAMP=${UI_STAMP}
            -P ${CMAKE_SOURCE_DIR}/cmake/BuildUi.cmake
    DEPENDS ${UI_INPUTS} ${CMAKE_SOURCE_DIR}/cmake/BuildUi.cmake
    COMMENT "Building the UI (npm run build)"
    USES_TERMINAL
    VERBATIM)
  set(UI_DIST_DEPENDS ${UI_STAMP})
  message(STATUS "Merrowvane UI: built from ${UI_SOURCE_DIR}")
else()
  set(UI_DIST_DIR ${CMAKE_SOURCE_DIR}/cmake/ui-placeholder)
  file(GLOB_RECURSE UI_DIST_DEPENDS CONFIGURE_DEPENDS ${UI_DIST_DIR}/*)
  message(STATUS "Merrowvane UI: embedding the placeholder page (MERROWVANE_BUILD_UI is OFF)")
endif()

add_custom_command(
  OUTPUT ${SHELL_GEN_DIR}/ui_files_table.cpp
  COMMAND mv-embed-ui table ${UI_DIST_DIR} ${SHELL_GEN_DIR}/ui_files_table.cpp ui_files_table
  DEPENDS mv-embed-ui ${UI_DIST_DEPENDS}
  COMMENT "Compressing the UI files into the program"
  VERBATIM)
add_custom_command(
  OUTPUT ${SHELL_GEN_DIR}/bridge_client_js.cpp
  COMMAND mv-embed-ui text ${CMAKE_SOURCE_DIR}/src/shell/bridge_client.js
          ${SHELL_GEN_DIR}/bridge_client_js.cpp kBridgeClientJs
  DEPENDS mv-embed-ui ${CMAKE_SOURCE_DIR}/src/shell/bridge_client.js
  VERBATIM)

# The shell's parts that need no window system (tested on their own).
set(SHELL_BASE_SOURCES
  src/shell/app_config.cpp src/shell/children.cpp src/shell/dialog_filters.cpp
  src/shell/os_facts.cpp src/shell/permissions.cpp src/shell/relaunch.cpp
  src/shell/ui_files.cpp src/shell/updater.cpp)
add_library(merrowvane_shell_base OBJECT ${SHELL_BASE_SOURCES})
target_link_libraries(merrowvane_shell_base PUBLIC merrowvane_core PkgConfig::ARCHIVE PkgConfig::GLIB)

# The window, the bridge and the plug-ins; compiled once per program because
# the test program adds its hooks.
set(SHELL_GTK_SOURCES
  src/shell/gtk_app.cpp src/shell/gtk_window.cpp src/shell/gtk_drop.cpp
  src/shell/webkit_webview.cpp src/shell/webkit_scheme.cpp
  src/shell/bridge.cpp src/shell/core_commands.cpp src/shell/bridge_test_hooks.cpp
  src/shell/plugins.cpp src/main/main.cpp
  ${SHELL_GEN_DIR}/ui_files_table.cpp ${SHELL_GEN_DIR}/bridge_client_js.cpp)

function(merrowvane_program name)
  add_executable(${name} ${SHELL_GTK_SOURCES})
  target_link_libraries(${name} PRIVATE merrowvane_core merrowvane_shell_base PkgConfig::WEBKITGTK
    PkgConfig::ARCHIVE)
  # Images are decoded and SVG rendered in these workers beside the program.
  add_dependencies(${name} image_workers)
  # The generated tables are large: no debug information for them.
  set_source_files_properties(${SHELL_GEN_DIR}/ui_files_table.cpp PROPERTIES COMPILE_OPTIONS "-g0")
endfunction()

merrowvane_program(merrowvane)
if(MERROWVANE_TEST_PROGRAM)
  merrowvane_program(merrowvane-test)
  target_compile_definitions(merrowvane-test PRIVATE MERROWVANE_TEST_HOOKS=1)
endif()
