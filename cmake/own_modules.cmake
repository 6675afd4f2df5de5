# Parts of the program built as modules of their own and loaded on first use (util/module_loader.h),
# so that the libraries behind them are not loaded before `main` at every start: the HTTP client
# (libcurl) and the mDNS responder (Avahi's client). Each module compiles in the few helpers it
# uses, hides everything but its one entry point, and is looked for in a folder fixed at build time.
# Their sources end in "_module.cpp" and stay out of the layers' libraries.

set(QM_MODULES_BUILD_DIR ${CMAKE_BINARY_DIR}/modules)
set(QM_MODULES_INSTALL_DIR ${CMAKE_INSTALL_PREFIX}/lib/quillmar-desktop/modules)
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/util/module_loader.cpp PROPERTIES
  COMPILE_DEFINITIONS "QM_MODULES_BUILD_DIR=\"${QM_MODULES_BUILD_DIR}\";QM_MODULES_INSTALL_DIR=\"${QM_MODULES_INSTALL_DIR}\"")


function(qm_own_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES" ${ARGN})
  add_library(${name} MODULE ${ARG_SOURCES})
  list(TRANSFORM ARG_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/)
  set_property(GLOBAL APPEND PROPERTY QM_LAYERED_SOURCES ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${QM_WARNINGS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${Boost_INCLUDE_DIRS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES})
  # Every library it needs is named now: an unresolved symbol fails the link, not the first use.
  # (Not with sanitizers: clang leaves their runtime to the executable.)
  if(NOT QM_FUZZ AND NOT QM_SANITIZE)
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
  set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${QM_MODULES_BUILD_DIR}
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  install(TARGETS ${name} LIBRARY DESTINATION lib/quillmar-desktop/modules)
  # Whatever stands on util (which loads it) may load it: built before it.
  add_dependencies(qm_util ${name})
endfunction()

qm_own_module(qmhttp
  SOURCES src/net/http_client_curl_module.cpp src/net/sockets.cpp src/util/ascii.cpp
  LIBRARIES PkgConfig::CURL)
qm_own_module(qmmdns
  SOURCES src/live/net/mdns_avahi_module.cpp src/live/net/mdns_browse_work.cpp src/util/ascii.cpp
  LIBRARIES PkgConfig::AVAHI nlohmann_json::nlohmann_json)

if(NOT QM_FUZZ)
  add_test(NAME startup_libraries
           COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:quillmar-desktop>
                   -P ${CMAKE_SOURCE_DIR}/tests/build/check_startup_libraries.cmake)
  set_tests_properties(startup_libraries PROPERTIES LABELS unit)
endif()
