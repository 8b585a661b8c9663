# Checks shared by the build-settings blocks of the installers: host names
# and publisher name lists, each read from the variable <prefix><name>.
include_guard(GLOBAL)

# HOSTS: each must be empty or a lowercase host name.
# NAME_LISTS: each ;-list becomes <prefix><name>_LIST in the caller's scope,
# a C++ initialiser list of string literals ("A", "B", ); a name may hold no
# quote or backslash.
function(qor_check_build_settings prefix)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "HOSTS;NAME_LISTS")
  foreach(v IN LISTS arg_HOSTS)
    if(NOT ${prefix}${v} MATCHES "^([a-z0-9]([a-z0-9.-]*[a-z0-9])?)?$")
      message(FATAL_ERROR "${prefix}${v} must be a host name")
    endif()
  endforeach()
  foreach(v IN LISTS arg_NAME_LISTS)
    set(_list "")
    foreach(name IN LISTS ${prefix}${v})
      if(name MATCHES "[\"\\\\]")
        message(FATAL_ERROR "${prefix}${v}: a name may hold no quote or backslash")
      endif()
      string(APPEND _list "\"${name}\", ")
    endforeach()
    set(${prefix}${v}_LIST "${_list}" PARENT_SCOPE)
  endforeach()
endfunction()
