# What a packager's plain configuration gets: no test-only commands, and warnings that stay
# warnings. Configures a fresh tree of its own, as a packager would, without our options.
add_test(NAME plain_configuration
         COMMAND ${CMAKE_COMMAND} -DSOURCE=${CMAKE_SOURCE_DIR}
                 -DBINARY=${CMAKE_CURRENT_BINARY_DIR}/plain-configuration
                 -P ${CMAKE_CURRENT_LIST_DIR}/check_plain_configuration.cmake)
set_tests_properties(plain_configuration PROPERTIES LABELS unit TIMEOUT 300)

add_test(NAME site_origin
         COMMAND ${CMAKE_COMMAND} -DSOURCE=${CMAKE_SOURCE_DIR}
                 -DBINARY=${CMAKE_CURRENT_BINARY_DIR}/site-origin
                 -P ${CMAKE_CURRENT_LIST_DIR}/check_site_origin.cmake)
set_tests_properties(site_origin PROPERTIES LABELS unit TIMEOUT 300)

# Each layer's own compile command reaches the headers of the layers it may include and no others.
add_test(NAME layers
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/check_layers.py ${CMAKE_SOURCE_DIR}
                 ${CMAKE_BINARY_DIR}/compile_commands.json)
set_tests_properties(layers PROPERTIES LABELS unit TIMEOUT 120)
