# The shell: its libraries, one per layer of src/ (layers.cmake), the embedded resources, the
# web-process extension, the executable and their tests.

pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0 gio-unix-2.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1 libsoup-3.0 javascriptcoregtk-4.1)
pkg_check_modules(WEBEXT REQUIRED IMPORTED_TARGET webkit2gtk-web-extension-4.1)
# ICU: the full Unicode case mapping that folder listings sort by.
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
# The site client (loaded on first use, own_modules.cmake) and the credential store of the sign-in.
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)
# Avahi's client library: announcing and finding live sessions on the local network (loaded on
# first use, own_modules.cmake).
pkg_check_modules(AVAHI REQUIRED IMPORTED_TARGET avahi-client)
# Loading those two.
pkg_check_modules(GMODULE REQUIRED IMPORTED_TARGET gmodule-no-export-2.0)
find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)

# Where the web-process extension is looked for: fixed at build time, never taken from the environment.
set(QM_WEBEXT_BUILD_DIR ${CMAKE_BINARY_DIR}/webext)
set(QM_WEBEXT_INSTALL_DIR ${CMAKE_INSTALL_PREFIX}/lib/quillmar-desktop/webext)

# ---- embedded web resources -----------------------------------------------------------------------
# The word lists name the site by its host (QM_SITE_HOST, checked at the top: only host-name
# characters, brackets and a port can reach the JSON text).
set(QM_GENERATED_RESOURCES ${CMAKE_BINARY_DIR}/resources)
set(QM_WORD_LISTS)
foreach(lang en es-MX)
  configure_file(${CMAKE_SOURCE_DIR}/resources/.shell/lang/${lang}.json.in
                 ${QM_GENERATED_RESOURCES}/.shell/lang/${lang}.json @ONLY)
  list(APPEND QM_WORD_LISTS ${QM_GENERATED_RESOURCES}/.shell/lang/${lang}.json)
endforeach()

# The page's bridge is joined from its parts (its tablet mode is a source of its own).
set(QM_BRIDGE_JS ${QM_GENERATED_RESOURCES}/bridge.js)
file(GLOB QM_BRIDGE_PARTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/resources/bridge/*.js)
add_custom_command(
  OUTPUT ${QM_BRIDGE_JS}
  COMMAND ${CMAKE_COMMAND} -DSOURCE=${CMAKE_SOURCE_DIR}/resources/bridge/bridge.js
          -DOUTPUT=${QM_BRIDGE_JS} -P ${CMAKE_SOURCE_DIR}/cmake/join_sources.cmake
  DEPENDS ${QM_BRIDGE_PARTS} ${CMAKE_SOURCE_DIR}/cmake/join_sources.cmake
  VERBATIM)

file(GLOB_RECURSE QM_RESOURCE_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/resources/*)
list(FILTER QM_RESOURCE_FILES EXCLUDE REGEX "resources\\.gresource\\.xml$")
set(QM_GRESOURCE_C ${CMAKE_BINARY_DIR}/qm_resources.c)
# Generated files are looked for first, then the resource folder.
add_custom_command(
  OUTPUT ${QM_GRESOURCE_C}
  COMMAND ${GLIB_COMPILE_RESOURCES} --target=${QM_GRESOURCE_C} --generate-source
          --sourcedir=${QM_GENERATED_RESOURCES} --sourcedir=${CMAKE_SOURCE_DIR}/resources
          --c-name qm_resources ${CMAKE_SOURCE_DIR}/resources/resources.gresource.xml
  DEPENDS ${CMAKE_SOURCE_DIR}/resources/resources.gresource.xml ${QM_RESOURCE_FILES}
          ${QM_WORD_LISTS} ${QM_BRIDGE_JS}
  VERBATIM)

include(${CMAKE_CURRENT_LIST_DIR}/layers.cmake)

# ---- the program ----------------------------------------------------------------------------------
add_executable(quillmar-desktop src/main.cpp)
target_compile_options(quillmar-desktop PRIVATE ${QM_WARNINGS})
target_link_libraries(quillmar-desktop PRIVATE qm_shell)
if(TARGET qmwebext)
  add_dependencies(quillmar-desktop qmwebext)
endif()
install(TARGETS quillmar-desktop RUNTIME DESTINATION bin)
include(${CMAKE_CURRENT_LIST_DIR}/desktop.cmake)

# ---- tests ----------------------------------------------------------------------------------------
file(GLOB_RECURSE QM_UNIT_TEST_SOURCES CONFIGURE_DEPENDS tests/unit/*.cpp)
list(FILTER QM_UNIT_TEST_SOURCES EXCLUDE REGEX "/tests/unit/live/")
if(QM_UNIT_TEST_SOURCES)
  add_executable(unit_tests ${QM_UNIT_TEST_SOURCES})
  target_compile_options(unit_tests PRIVATE ${QM_WARNINGS})
  # Some unit tests run the scripts the shell pushes into pages under Node.
  find_program(NODE node REQUIRED)
  target_compile_definitions(unit_tests PRIVATE QM_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    QM_NODE="${NODE}")
  target_link_libraries(unit_tests PRIVATE qm_shell GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(unit_tests PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)
endif()

# The credential store against a real Secret Service (scripts/test runs these inside a D-Bus
# session with an unlocked gnome-keyring).
file(GLOB QM_KEYSTORE_TEST_SOURCES CONFIGURE_DEPENDS tests/keystore/*.cpp)
if(QM_KEYSTORE_TEST_SOURCES)
  add_executable(keystore_tests ${QM_KEYSTORE_TEST_SOURCES})
  target_compile_options(keystore_tests PRIVATE ${QM_WARNINGS})
  target_link_libraries(keystore_tests PRIVATE qm_account GTest::gtest GTest::gtest_main)
  gtest_discover_tests(keystore_tests PROPERTIES LABELS keystore DISCOVERY_TIMEOUT 60)
endif()

# UI tests run the real shell in-process under Xvfb and a private D-Bus session.
# Xlib: the UI harness waits for its window manager on the display.
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
file(GLOB_RECURSE QM_UI_TEST_SOURCES CONFIGURE_DEPENDS tests/ui/*.cpp)
if(QM_UI_TEST_SOURCES AND NOT QM_SANITIZE)
  add_executable(ui_tests ${QM_UI_TEST_SOURCES})
  target_compile_options(ui_tests PRIVATE ${QM_WARNINGS})
  target_compile_definitions(ui_tests PRIVATE QM_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    QM_SHELL_BINARY="$<TARGET_FILE:quillmar-desktop>")
  target_link_libraries(ui_tests PRIVATE qm_shell GTest::gtest GTest::gmock PkgConfig::X11)
  add_dependencies(ui_tests quillmar-desktop)
  # One process per test: each test starts its own shell (GtkApplication is once per process).
  gtest_discover_tests(ui_tests PROPERTIES LABELS ui RUN_SERIAL TRUE TIMEOUT 120 DISCOVERY_TIMEOUT 60)
endif()

include(${CMAKE_SOURCE_DIR}/tests/netns/netns.cmake)

file(GLOB QM_JS_TESTS CONFIGURE_DEPENDS tests/js/*.test.mjs)
if(QM_JS_TESTS)
  find_program(NODE node REQUIRED)
  add_test(NAME js COMMAND ${NODE} --test ${QM_JS_TESTS})
  # The bridge as pages get it, joined by the build.
  set_tests_properties(js PROPERTIES LABELS js ENVIRONMENT QM_BRIDGE_JS=${QM_BRIDGE_JS})
endif()
