# cmake -DSOURCE=<tree> -DBINARY=<empty folder> -P check_plain_configuration.cmake
file(REMOVE_RECURSE ${BINARY})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY} -DCMAKE_BUILD_TYPE=Release
                RESULT_VARIABLE configured OUTPUT_QUIET ERROR_VARIABLE errors)
if(NOT configured EQUAL 0)
  message(FATAL_ERROR "a plain configuration fails: ${errors}")
endif()

file(STRINGS ${BINARY}/CMakeCache.txt test_build REGEX "^QM_TEST_BUILD:")
if(NOT test_build STREQUAL "QM_TEST_BUILD:BOOL=OFF")
  message(FATAL_ERROR "a plain configuration carries the test-only commands: ${test_build}")
endif()

file(READ ${BINARY}/compile_commands.json commands)
foreach(flag -Werror QM_TEST_BUILD)
  string(FIND "${commands}" "${flag}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "a plain configuration compiles with ${flag}")
  endif()
endforeach()
file(REMOVE_RECURSE ${BINARY})
