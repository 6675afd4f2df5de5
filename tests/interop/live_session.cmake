# Interop: the Python joiner joins a whole hosted session through the action executor.
if(NOT QM_FUZZ)
  add_executable(live_session_host ${CMAKE_CURRENT_LIST_DIR}/live_session_host.cpp)
  target_compile_options(live_session_host PRIVATE ${QM_WARNINGS})
  target_link_libraries(live_session_host PRIVATE qm_live_session)
  foreach(mode IN ITEMS join wrong-code)
    add_test(NAME live_session_interop_${mode}
             COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/session_joiner.py
                     $<TARGET_FILE:live_session_host> ${mode})
    set_tests_properties(live_session_interop_${mode} PROPERTIES LABELS interop TIMEOUT 60
                                                                 SKIP_RETURN_CODE 77)
  endforeach()
endif()
