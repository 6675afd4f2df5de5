# The layers of src/ (src/README.md draws them), each its own static library that links only the
# layers it may include.
#
# A layer's headers are reachable only through its own include root: a folder in the build tree
# that holds one link to the layer's source folder (build/layers/qm_files/files -> src/files). A
# target sees the roots of what it links and no others, so an #include of a layer it may not use
# fails to compile: "files/grants.h: No such file or directory". Includes are written from src/
# ("layer/file.h"); none climbs out of its folder with "../".
#
# Sources are taken by folder, so a file added to or renamed in a folder lands in that folder's
# layer whatever its name; a source in a folder of no layer stops the configuration.

set(QM_LAYER_ROOTS ${CMAKE_BINARY_DIR}/layers)

# qm_layer(<target> <folder under src> [EXCLUDE <sub-folder>...] [LINK <target or library>...])
function(qm_layer target dir)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "EXCLUDE;LINK")
  set(root ${QM_LAYER_ROOTS}/${target})
  get_filename_component(parent ${root}/${dir} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${dir} ${root}/${dir} SYMBOLIC)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${dir}/*.cpp)
  foreach(sub ${arg_EXCLUDE})
    list(FILTER sources EXCLUDE REGEX "/src/${sub}/")
  endforeach()
  # Modules loaded on first use are built on their own (own_modules.cmake).
  list(FILTER sources EXCLUDE REGEX "_module\\.cpp$")
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${root})
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${QM_WARNINGS}>)
  target_link_libraries(${target} PUBLIC ${arg_LINK})
  set_property(GLOBAL APPEND PROPERTY QM_LAYERED_SOURCES ${sources})
endfunction()

# The settings of this build that the app's own code reads; the pure layers and the platform read
# none of them (the shell hands the platform the app's names as values).
add_library(qm_app_settings INTERFACE)
target_compile_definitions(qm_app_settings INTERFACE
  QM_APP_ID="${QM_APP_ID}" QM_OLDER_APP_PREFIX="${QM_OLDER_APP_PREFIX}"
  QM_SITE_BASE_URL="${QM_SITE_ORIGIN}" QM_VERSION="${PROJECT_VERSION}"
  $<$<BOOL:${QM_TEST_BUILD}>:QM_TEST_BUILD=1>)

# ---- pure code, no GTK, no sockets: util <- live/msg <- live/session ---------------------------
qm_layer(qm_util util LINK nlohmann_json::nlohmann_json Boost::headers Threads::Threads
                         PkgConfig::GMODULE)
# The web-process extension (a shared module) links util too.
set_target_properties(qm_util PROPERTIES POSITION_INDEPENDENT_CODE ON)
qm_layer(qm_live_msg live/msg LINK qm_util msgpuck)
qm_layer(qm_live_session live/session LINK qm_live_msg qm_util PkgConfig::SODIUM)

# ---- the framework on GTK and WebKitGTK: util and the platform libraries --------------------------
qm_layer(qm_platform platform EXCLUDE platform/webext
  LINK qm_util PkgConfig::GTK PkgConfig::WEBKIT Boost::headers nlohmann_json::nlohmann_json
       Threads::Threads)

# ---- the command conventions ----------------------------------------------------------------------
qm_layer(qm_commands commands
  LINK qm_platform qm_live_session qm_live_msg qm_util PkgConfig::SODIUM)

# ---- features -------------------------------------------------------------------------------------
# What networking shares and the live session's networking run on sockets and threads alone: no GTK
# (the network benchmarks and the interop host link them without it).
qm_layer(qm_net net LINK qm_util Boost::headers OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
qm_layer(qm_live_net live/net LINK qm_net qm_live_session qm_live_msg qm_util PkgConfig::SODIUM
                                   OpenSSL::SSL)

# The features on the platform: each may include the command conventions, the platform and the pure
# layers; the other features it uses are named after FEATURES.
function(qm_feature target dir)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "FEATURES;LINK")
  qm_layer(${target} ${dir} LINK qm_commands qm_platform qm_live_session qm_live_msg qm_util
                                 qm_app_settings ${arg_FEATURES} ${arg_LINK})
endfunction()

qm_feature(qm_files files LINK PkgConfig::ICU)
qm_feature(qm_windows windows FEATURES qm_files qm_protocol)
qm_feature(qm_links links)
qm_feature(qm_protocol protocol FEATURES qm_net)
qm_feature(qm_account account FEATURES qm_net qm_protocol qm_windows
                              LINK PkgConfig::SECRET PkgConfig::SODIUM)
qm_feature(qm_updates updates FEATURES qm_net LINK PkgConfig::SODIUM)
qm_feature(qm_control control FEATURES qm_net qm_windows LINK PkgConfig::SODIUM)
qm_feature(qm_carry carry FEATURES qm_files qm_links qm_protocol qm_windows)
qm_feature(qm_live_page live/page FEATURES qm_account qm_live_net qm_net qm_windows)

# ---- the composition root: every layer, and the app's embedded resources --------------------------
qm_layer(qm_shell shell
  LINK qm_files qm_windows qm_links qm_protocol qm_account qm_updates qm_control qm_carry
       qm_live_page qm_live_net qm_net qm_commands qm_platform qm_live_session qm_live_msg qm_util
       qm_app_settings)
target_sources(qm_shell PRIVATE ${QM_GRESOURCE_C})
target_compile_definitions(qm_shell PUBLIC QM_WEBEXT_BUILD_DIR="${QM_WEBEXT_BUILD_DIR}"
  QM_WEBEXT_INSTALL_DIR="${QM_WEBEXT_INSTALL_DIR}")

# ---- the web-process extension: the platform's own, loaded into WebKit's web processes -----------
file(GLOB_RECURSE QM_WEBEXT_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/platform/webext/*.cpp)
set_property(GLOBAL APPEND PROPERTY QM_LAYERED_SOURCES ${QM_WEBEXT_SOURCES})
if(QM_WEBEXT_SOURCES)
  add_library(qmwebext MODULE ${QM_WEBEXT_SOURCES})
  target_compile_options(qmwebext PRIVATE ${QM_WARNINGS})
  # The platform's headers that describe the channel, without the UI process's library.
  target_include_directories(qmwebext PRIVATE ${QM_LAYER_ROOTS}/qm_platform)
  target_link_libraries(qmwebext PRIVATE qm_util PkgConfig::WEBEXT)
  # Only the extension's entry point is exported: util's objects stay inside the module.
  target_link_options(qmwebext PRIVATE LINKER:--exclude-libs,ALL)
  set_target_properties(qmwebext PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${QM_WEBEXT_BUILD_DIR}
    CXX_VISIBILITY_PRESET hidden)
  install(TARGETS qmwebext LIBRARY DESTINATION lib/quillmar-desktop/webext)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/own_modules.cmake)

# ---- every source in one layer --------------------------------------------------------------------
file(GLOB_RECURSE qm_all_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.cpp)
list(REMOVE_ITEM qm_all_sources ${CMAKE_SOURCE_DIR}/src/main.cpp)
get_property(qm_layered GLOBAL PROPERTY QM_LAYERED_SOURCES)
list(REMOVE_ITEM qm_all_sources ${qm_layered})
if(qm_all_sources)
  message(FATAL_ERROR "sources in a folder of no layer (cmake/layers.cmake): ${qm_all_sources}")
endif()
