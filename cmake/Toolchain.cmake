# Compiler settings shared by every target.
find_program(QOR_CCACHE ccache)
if(QOR_CCACHE)
  # Precompiled headers need these sloppiness settings to be cacheable.
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${QOR_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()

set(QOR_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
# Every target shares one precompiled header; a target whose flags differ
# compiles without it rather than failing.
add_compile_options(-pthread -Wno-invalid-pch)
if(QOR_BUILD_TESTS)
  add_compile_definitions(GTEST_HAS_PTHREAD=1)
endif()
if(QOR_WERROR)
  list(APPEND QOR_WARNINGS -Werror)
endif()

if(QOR_SANITIZE)
  string(REPLACE "," ";" _qor_sans "${QOR_SANITIZE}")
  foreach(s IN LISTS _qor_sans)
    add_compile_options(-fsanitize=${s})
    add_link_options(-fsanitize=${s})
  endforeach()
  add_compile_options(-fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # A Debug build under the sanitizers is slow enough; -O1 keeps the tests quick.
  add_compile_options(-O1)
endif()

if(QOR_TESTING)
  add_compile_definitions(QOR_TESTING=1)
endif()
add_compile_definitions(QOR_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QOR_VERSION="${PROJECT_VERSION}")
