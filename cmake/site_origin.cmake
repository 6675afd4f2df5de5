# The maker's site as this build names it: an https origin, "https://" and a host with an optional
# port, nothing after. Everything that names the site (the account's requests, the word lists) is
# made from the one host it gives, so no two of them can disagree.
#
# qm_site_origin(<url> <host var> <error var>): sets <host var> to the host, lower-cased, with
# ":<port>" when a port is given (without leading zeros), or <error var> to why the url is refused.
function(qm_site_origin url host_var error_var)
  set(${host_var} "" PARENT_SCOPE)
  set(${error_var} "" PARENT_SCOPE)
  # A plain host name (letters, digits, dots and hyphens) or a bracketed IPv6 address.
  set(host_re "(\\[[0-9A-Fa-f:.]+\\]|[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?)")
  if(NOT url MATCHES "^[Hh][Tt][Tt][Pp][Ss]://${host_re}(:([0-9]+))?$")
    set(${error_var}
        "needs an https origin with nothing after the host and port, such as https://quillmar.example or https://host.example:8443"
        PARENT_SCOPE)
    return()
  endif()
  string(TOLOWER "${CMAKE_MATCH_1}" host)
  if(NOT "${CMAKE_MATCH_4}" STREQUAL "")
    string(LENGTH "${CMAKE_MATCH_4}" digits)
    if(digits GREATER 5)
      set(${error_var} "has a port beyond 65535" PARENT_SCOPE)
      return()
    endif()
    math(EXPR port "${CMAKE_MATCH_4}")
    if(port LESS 1 OR port GREATER 65535)
      set(${error_var} "has a port outside 1 to 65535" PARENT_SCOPE)
      return()
    endif()
    string(APPEND host ":${port}")
  endif()
  set(${host_var} "${host}" PARENT_SCOPE)
endfunction()
