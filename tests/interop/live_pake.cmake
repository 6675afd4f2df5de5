# Interop: a joiner written in Python on Debian's python3-spake2 talks to our host code.
# The fuzz build compiles everything with sanitizer instrumentation that only fuzz targets link.
if(NOT QM_FUZZ)
  add_executable(live_pake_host ${CMAKE_CURRENT_LIST_DIR}/live_pake_host.cpp)
  target_compile_options(live_pake_host PRIVATE ${QM_WARNINGS})
  target_link_libraries(live_pake_host PRIVATE qm_live_session)
  foreach(mode IN ITEMS exchange wrong-code small-order frames)
    add_test(NAME live_pake_interop_${mode}
             COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/spake2_joiner.py
                     $<TARGET_FILE:live_pake_host> ${mode})
    set_tests_properties(live_pake_interop_${mode} PROPERTIES LABELS interop TIMEOUT 60
                                                              SKIP_RETURN_CODE 77)
  endforeach()
endif()
