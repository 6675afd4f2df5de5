# Tests between hosts made of network namespaces (need root; they skip themselves otherwise).
add_executable(mdns_netns_tool ${CMAKE_CURRENT_LIST_DIR}/mdns_tool.cpp)
target_compile_options(mdns_netns_tool PRIVATE ${QM_WARNINGS})
target_link_libraries(mdns_netns_tool PRIVATE qm_live_page)

add_executable(netns_tests ${CMAKE_CURRENT_LIST_DIR}/mdns_netns_test.cpp)
target_compile_options(netns_tests PRIVATE ${QM_WARNINGS})
target_compile_definitions(netns_tests PRIVATE QM_MDNS_TOOL="$<TARGET_FILE:mdns_netns_tool>")
target_link_libraries(netns_tests PRIVATE GTest::gtest GTest::gtest_main)
add_dependencies(netns_tests mdns_netns_tool)
gtest_discover_tests(netns_tests PROPERTIES LABELS netns RUN_SERIAL TRUE TIMEOUT 180 DISCOVERY_TIMEOUT 60)
