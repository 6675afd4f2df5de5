# The shell: pure logic (qm_core, no GTK), the GTK/WebKit glue (qmshell), the web-process extension,
# the executable and their tests.

pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0 gio-unix-2.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1 libsoup-3.0 javascriptcoregtk-4.1)
pkg_check_modules(WEBEXT REQUIRED IMPORTED_TARGET webkit2gtk-web-extension-4.1)
# ICU: the full Unicode case mapping that folder listings sort by.
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
# The site client and the credential store of the sign-in.
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)
# Avahi's client library: announcing and finding live sessions on the local network.
pkg_check_modules(AVAHI REQUIRED IMPORTED_TARGET avahi-client)
find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)

# Where the web-process extension is looked for: fixed at build time, never taken from the environment.
set(QM_WEBEXT_BUILD_DIR ${CMAKE_BINARY_DIR}/webext)
set(QM_WEBEXT_INSTALL_DIR ${CMAKE_INSTALL_PREFIX}/lib/quillmar-desktop/webext)

# ---- pure logic -----------------------------------------------------------------------------------
file(GLOB_RECURSE QM_CORE_SOURCES CONFIGURE_DEPENDS src/*.cpp)
list(FILTER QM_CORE_SOURCES EXCLUDE REGEX "/src/(live/msg|live/session|platform)/")
# util/utf8 is built into qm_live, which the live wire shares it from.
list(FILTER QM_CORE_SOURCES EXCLUDE REGEX "/src/util/utf8\\.cpp$")
list(FILTER QM_CORE_SOURCES EXCLUDE REGEX "_gtk\\.cpp$")
# Built as modules loaded on first use (cmake/own_modules.cmake).
list(FILTER QM_CORE_SOURCES EXCLUDE REGEX "_module\\.cpp$")
list(FILTER QM_CORE_SOURCES EXCLUDE REGEX "/src/main\\.cpp$")
add_library(qm_core STATIC ${QM_CORE_SOURCES})
target_include_directories(qm_core PUBLIC src ${Boost_INCLUDE_DIRS})
target_compile_options(qm_core PRIVATE ${QM_WARNINGS})
target_compile_definitions(qm_core PUBLIC
  QM_APP_ID="${QM_APP_ID}" QM_OLDER_APP_PREFIX="${QM_OLDER_APP_PREFIX}"
  QM_SITE_BASE_URL="${QM_SITE_ORIGIN}" QM_VERSION="${PROJECT_VERSION}"
  $<$<BOOL:${QM_TEST_BUILD}>:QM_TEST_BUILD=1>)
target_link_libraries(qm_core PUBLIC qm_live nlohmann_json::nlohmann_json PkgConfig::SODIUM
  OpenSSL::SSL OpenSSL::Crypto Threads::Threads PkgConfig::ICU PkgConfig::SECRET)
include(${CMAKE_CURRENT_LIST_DIR}/own_modules.cmake)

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
          ${QM_WORD_LISTS}
  VERBATIM)

# ---- GTK / WebKit glue ----------------------------------------------------------------------------
file(GLOB_RECURSE QM_GLUE_SOURCES CONFIGURE_DEPENDS src/platform/*.cpp src/*_gtk.cpp)
list(FILTER QM_GLUE_SOURCES EXCLUDE REGEX "/src/platform/webext/")
add_library(qmshell STATIC ${QM_GLUE_SOURCES} ${QM_GRESOURCE_C})
target_compile_options(qmshell PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${QM_WARNINGS}>)
target_compile_definitions(qmshell PUBLIC QM_WEBEXT_BUILD_DIR="${QM_WEBEXT_BUILD_DIR}"
  QM_WEBEXT_INSTALL_DIR="${QM_WEBEXT_INSTALL_DIR}")
target_link_libraries(qmshell PUBLIC qm_core PkgConfig::GTK PkgConfig::WEBKIT)

# ---- the web-process extension (loaded into WebKit's web processes) ------------------------------
file(GLOB QM_WEBEXT_SOURCES CONFIGURE_DEPENDS src/platform/webext/*.cpp)
if(QM_WEBEXT_SOURCES)
  # The "own page" test is the shell's own, compiled in (with the URL parser it stands on).
  add_library(qmwebext MODULE ${QM_WEBEXT_SOURCES} src/util/memfd.cpp src/util/memfd_pool.cpp src/util/transfer_budget.cpp
    src/util/own_page.cpp src/util/url.cpp src/util/boost_url_impl.cpp src/util/ascii.cpp)
  target_compile_options(qmwebext PRIVATE ${QM_WARNINGS})
  target_include_directories(qmwebext PRIVATE src ${Boost_INCLUDE_DIRS})
  target_link_libraries(qmwebext PRIVATE PkgConfig::WEBEXT)
  set_target_properties(qmwebext PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${QM_WEBEXT_BUILD_DIR}
    CXX_VISIBILITY_PRESET hidden)
  install(TARGETS qmwebext LIBRARY DESTINATION lib/quillmar-desktop/webext)
endif()

# ---- the program ----------------------------------------------------------------------------------
add_executable(quillmar-desktop src/main.cpp)
target_compile_options(quillmar-desktop PRIVATE ${QM_WARNINGS})
target_link_libraries(quillmar-desktop PRIVATE qmshell)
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
  target_link_libraries(unit_tests PRIVATE qm_core GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(unit_tests PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)
endif()

# The credential store against a real Secret Service (scripts/test runs these inside a D-Bus
# session with an unlocked gnome-keyring).
file(GLOB QM_KEYSTORE_TEST_SOURCES CONFIGURE_DEPENDS tests/keystore/*.cpp)
if(QM_KEYSTORE_TEST_SOURCES)
  add_executable(keystore_tests ${QM_KEYSTORE_TEST_SOURCES})
  target_compile_options(keystore_tests PRIVATE ${QM_WARNINGS})
  target_link_libraries(keystore_tests PRIVATE qm_core GTest::gtest GTest::gtest_main)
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
  target_link_libraries(ui_tests PRIVATE qmshell GTest::gtest GTest::gmock PkgConfig::X11)
  add_dependencies(ui_tests quillmar-desktop)
  # One process per test: each test starts its own shell (GtkApplication is once per process).
  gtest_discover_tests(ui_tests PROPERTIES LABELS ui RUN_SERIAL TRUE TIMEOUT 120 DISCOVERY_TIMEOUT 60)
endif()

include(${CMAKE_SOURCE_DIR}/tests/netns/netns.cmake)

file(GLOB QM_JS_TESTS CONFIGURE_DEPENDS tests/js/*.test.mjs)
if(QM_JS_TESTS)
  find_program(NODE node REQUIRED)
  add_test(NAME js COMMAND ${NODE} --test ${QM_JS_TESTS})
  set_tests_properties(js PROPERTIES LABELS js)
endif()
