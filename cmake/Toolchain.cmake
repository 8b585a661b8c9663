# Compiler settings shared by every target.
find_program(QOR_CCACHE ccache)
if(QOR_CCACHE)
  # Precompiled headers need these sloppiness settings to be cacheable.
  # Paths under the checkout are hashed relative to it, and the build folder
  # is left out of the hash (debug info names files relative to the checkout,
  # below), so a fresh clone in another folder (as CI makes) still hits the
  # cache.
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1 ${QOR_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()

# LLVM's linker links the sanitizer test binaries in a third of the time
# the default linker takes; without it the default one is used.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=lld" QOR_HAVE_LLD)
if(QOR_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()
# A program links only the shared libraries it calls: every library a
# component lists reaches every program that links the component, and a
# sanitizer build loads each one at every start.
add_link_options(-Wl,--as-needed)

set(QOR_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
# g++ collects its own garbage whenever its heap has grown by a share that
# it sizes from the machine's memory: in a unity batch of a sanitizer build
# that is a tenth of the compile. Collecting only past 1 GiB, and then only
# when the heap has doubled, costs a large batch about a fifth more memory.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(--param=ggc-min-expand=100 --param=ggc-min-heapsize=1048576)
endif()
add_compile_options(-fdebug-prefix-map=${CMAKE_SOURCE_DIR}=.)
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
  # ThreadSanitizer runs far too slowly unoptimised; the address build stays at
  # -O0, which compiles about a third faster and still runs the tests quickly.
  if(QOR_SANITIZE MATCHES "thread")
    add_compile_options(-O1)
  endif()
  # Position-dependent programs: a sanitizer program built as PIE spends
  # most of its start relocating half a million pointers in the sanitizers'
  # tables, and the tests start the programs and stand-ins thousands of times
  # (a provider's start drops from about 0.5 s to 0.2 s).
  # (ThreadSanitizer keeps PIE: its memory layout expects it.)
  if(NOT QOR_SANITIZE MATCHES "thread")
    add_compile_options(-fno-pie)
    add_link_options(-no-pie)
  endif()
endif()
# The tests' own code (test files, test helpers and tools, the end-to-end
# binary) is compiled without UndefinedBehaviorSanitizer: at -O0 its checks
# and their static data sit on nearly every pointer use, conversion and
# arithmetic step, a fifth of the compile time of a test batch, while what
# the tests themselves do wrong with memory still stops them under
# AddressSanitizer. The product code the tests run, in the libraries and in
# the programs the end-to-end tests start, keeps every check (in a unit test
# binary an inline function of a product header that a test also calls may
# run as the test's copy, without them).
set(QOR_TEST_CODE_OPTIONS "")
if(QOR_SANITIZE MATCHES "undefined")
  set(QOR_TEST_CODE_OPTIONS -fno-sanitize=undefined)
endif()
# g++ 12 optimising the tests' string building ("text" + a std::string, a
# string replaced in place) warns of bounds, overlaps and uninitialised reads
# inside std::string that no run makes (-Warray-bounds, -Wstringop-overflow,
# -Wstringop-overread, -Wrestrict, -Wmaybe-uninitialized at basic_string.h
# and char_traits.h, some 130 of them at -O3); g++ 13 no longer does. The
# test code, which the clang sanitizer build runs under AddressSanitizer, is
# compiled without those; the programs and libraries keep them.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND QOR_TEST_CODE_OPTIONS -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread -Wno-restrict
       -Wno-maybe-uninitialized)
endif()
# Line tables are all that sanitizer reports and debuggers of test runs need,
# and they keep compile and link times down.
set(CMAKE_CXX_FLAGS_DEBUG "-g1")
set(CMAKE_C_FLAGS_DEBUG "-g1")

if(QOR_TESTING)
  add_compile_definitions(QOR_TESTING=1)
endif()
add_compile_definitions(QOR_VERSION="${PROJECT_VERSION}")
# Tests find their fixtures under the checkout. The folder is read at run time
# (ctest sets QOR_SOURCE_DIR; a test binary run by hand from the checkout's
# root finds "."), so no object file depends on where the checkout lies.
add_compile_definitions([[QOR_SOURCE_DIR=(std::getenv("QOR_SOURCE_DIR") ? std::getenv("QOR_SOURCE_DIR") : ".")]])
