# The program starts without the libraries its modules load on first use (libcurl and what it
# pulls in, Avahi's client): none of them may be among what the dynamic loader maps before `main`.
execute_process(COMMAND ldd ${PROGRAM} OUTPUT_VARIABLE libraries RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "ldd ${PROGRAM} failed (${status})")
endif()
foreach(name libcurl libavahi-client libavahi-common)
  if(libraries MATCHES "${name}[.]so")
    message(FATAL_ERROR "${PROGRAM} loads ${name} at start-up:\n${libraries}")
  endif()
endforeach()
