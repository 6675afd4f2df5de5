# cmake -DSOURCE=<tree> -DBINARY=<empty folder> -P check_site_origin.cmake
# The site setting is read once: an https origin, whose host (with its port) every use is made of.
include(${SOURCE}/cmake/site_origin.cmake)

# url | the site host it gives, or "refused"
set(cases
    "https://quillmar.example|quillmar.example"
    "https://Host.Example:8443|host.example:8443"
    "HTTPS://host.example|host.example"
    "https://[::1]:9443|[::1]:9443"
    "https://127.0.0.1|127.0.0.1"
    "https://host.example:08443|host.example:8443"
    "https://host.example/|refused"
    "https://Host:8443/|refused"
    "https://host.example/api|refused"
    "https://host.example?x=1|refused"
    "https://host.example#top|refused"
    "https://user@host.example|refused"
    "http://host.example|refused"
    "ftp://host.example|refused"
    "https://|refused"
    "https://:8443|refused"
    "https://host.example:|refused"
    "https://host.example:0|refused"
    "https://host.example:65536|refused"
    "https://host_name.example|refused"
    "https://host.example |refused"
    "host.example|refused")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 url)
  list(GET parts 1 wanted)
  qm_site_origin("${url}" host error)
  if(error)
    set(got refused)
  else()
    set(got "${host}")
  endif()
  if(NOT got STREQUAL wanted)
    message(SEND_ERROR "${url}: gives '${got}' (${error}), wanted '${wanted}'")
  endif()
endforeach()

# A setting that is no origin stops the configuration, saying why.
file(REMOVE_RECURSE ${BINARY})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY}
                        "-DQM_SITE_BASE_URL=https://Host:8443/"
                RESULT_VARIABLE configured OUTPUT_QUIET ERROR_VARIABLE errors)
file(REMOVE_RECURSE ${BINARY})
if(configured EQUAL 0)
  message(FATAL_ERROR "a site address with a path configures")
endif()
string(FIND "${errors}" "QM_SITE_BASE_URL" named)
if(named EQUAL -1)
  message(FATAL_ERROR "the refusal does not name the setting: ${errors}")
endif()
