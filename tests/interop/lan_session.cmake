# Interop: the Python joiner joins a hosted session over a real session server's LAN port.
if(NOT QM_FUZZ)
  add_executable(lan_session_host ${CMAKE_CURRENT_LIST_DIR}/lan_session_host.cpp)
  target_compile_options(lan_session_host PRIVATE ${QM_WARNINGS})
  target_link_libraries(lan_session_host PRIVATE qm_live_net)
  foreach(mode IN ITEMS join wrong-code)
    add_test(NAME lan_session_interop_${mode}
             COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/lan_joiner.py
                     $<TARGET_FILE:lan_session_host> ${mode})
    set_tests_properties(lan_session_interop_${mode} PROPERTIES LABELS interop TIMEOUT 60
                                                                SKIP_RETURN_CODE 77)
  endforeach()
endif()
