# System libraries, all from Debian packages installed by scripts/install-deps.
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(ZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(ARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)
pkg_check_modules(POPPLER_CPP REQUIRED IMPORTED_TARGET poppler-cpp)
# The installer's progress window; without it the installer shows its progress on the terminal.
pkg_check_modules(GTK3 IMPORTED_TARGET gtk+-3.0)

# Programs built with the target property QOR_STATIC_LINK carry the libraries
# they call at start inside them (the archives Debian's -dev packages ship,
# and the C++ runtime): the dynamic loader then maps no library of ours and
# binds no symbol of theirs at every start. Sanitizer and fuzz builds keep
# the shared libraries, which their runtimes intercept.
if(QOR_SANITIZE OR QOR_FUZZ)
  set(_qor_static_default OFF)
else()
  set(_qor_static_default ON)
endif()
option(QOR_STATIC_PROGRAMS "Link the provider programs against static archives of their libraries"
       ${_qor_static_default})

# qor_dep_<name>: the shared library of `shared` for every target, or the
# archives found for `ARCHIVES` (plus `EXTRA` link items; none at all when
# both are empty) for a target whose QOR_STATIC_LINK property is set, when
# QOR_STATIC_PROGRAMS is on.
function(qor_dependency name shared)
  cmake_parse_arguments(D "" "" "ARCHIVES;EXTRA" ${ARGN})
  add_library(qor_dep_${name} INTERFACE)
  if(NOT QOR_STATIC_PROGRAMS)
    target_link_libraries(qor_dep_${name} INTERFACE ${shared})
    return()
  endif()
  set(paths "")
  foreach(a IN LISTS D_ARCHIVES)
    find_library(QOR_ARCHIVE_${a} NAMES lib${a}.a NO_CACHE)
    if(NOT QOR_ARCHIVE_${a})
      message(FATAL_ERROR "lib${a}.a not found; configure with -DQOR_STATIC_PROGRAMS=OFF to link the shared library")
    endif()
    list(APPEND paths ${QOR_ARCHIVE_${a}})
  endforeach()
  list(APPEND paths ${D_EXTRA})
  string(REPLACE ";" "$<SEMICOLON>" paths "${paths}")
  set(static "$<BOOL:$<TARGET_PROPERTY:QOR_STATIC_LINK>>")
  target_link_libraries(qor_dep_${name} INTERFACE "$<IF:${static},${paths},${shared}>")
  # Headers and flags come from the shared library's target either way.
  target_include_directories(qor_dep_${name} INTERFACE
    "$<${static}:$<TARGET_PROPERTY:${shared},INTERFACE_INCLUDE_DIRECTORIES>>")
  target_compile_definitions(qor_dep_${name} INTERFACE
    "$<${static}:$<TARGET_PROPERTY:${shared},INTERFACE_COMPILE_DEFINITIONS>>")
endfunction()

qor_dependency(icu PkgConfig::ICU ARCHIVES icui18n icuuc icudata)
qor_dependency(sqlite3 PkgConfig::SQLITE3 ARCHIVES sqlite3)
qor_dependency(re2 PkgConfig::RE2 ARCHIVES re2)
qor_dependency(gumbo PkgConfig::GUMBO ARCHIVES gumbo)
qor_dependency(zlib ZLIB::ZLIB ARCHIVES z)
qor_dependency(sodium PkgConfig::SODIUM ARCHIVES sodium)
# Loaded on first use (below): a static program links none of them, so the
# zlib linked into it is not exported to them. libcrypto is one of them too:
# its pointer tables were most of what the loader fixed up at each start, and
# no start hashes or checks a signature.
qor_dependency(curl PkgConfig::CURL)
qor_dependency(zip PkgConfig::ZIP)
qor_dependency(archive PkgConfig::ARCHIVE)
qor_dependency(crypto OpenSSL::Crypto)

# The C++ runtime linked into a QOR_STATIC_LINK program. Only programs that
# load no C++ library at start may take it: the PDF reader's library shares
# standard types with its caller.
# Its relative relocations (tens of thousands: vtables and the libraries'
# pointer tables) are packed (DT_RELR), which only GNU ld marks the way the C
# library asks; the loader then reads a few kilobytes instead of 800.
if(QOR_STATIC_PROGRAMS)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=bfd;-Wl,-z,pack-relative-relocs" QOR_HAVE_PACKED_RELOCS)
endif()
function(qor_static_link target)
  if(QOR_STATIC_PROGRAMS)
    set_target_properties(${target} PROPERTIES QOR_STATIC_LINK ON)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
    if(QOR_HAVE_PACKED_RELOCS)
      target_link_options(${target} PRIVATE -fuse-ld=bfd -Wl,-z,pack-relative-relocs)
    endif()
  endif()
endfunction()

if(QOR_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
# The test build compiles the benchmarks too (see bench/CMakeLists.txt).
if(QOR_BENCH OR QOR_BUILD_TESTS)
  find_package(benchmark REQUIRED)
endif()

# Libraries the programs load on first use rather than at start (see
# src/support/lazy_library.h): the name each is loaded by, read from the
# library found above, so that the load asks for the version built against.
function(qor_lazy_soname define package fallback)
  set(soname "${fallback}")
  foreach(lib IN LISTS ${package}_LINK_LIBRARIES)
    if(lib MATCHES "\\.so")
      file(READ_ELF "${lib}" SONAME found CAPTURE_ERROR failed)
      if(found)
        set(soname "${found}")
      endif()
      break()
    endif()
  endforeach()
  add_compile_definitions(${define}="${soname}")
endfunction()
qor_lazy_soname(QOR_CURL_SONAME CURL "libcurl.so.4")
qor_lazy_soname(QOR_ZIP_SONAME ZIP "libzip.so.4")
qor_lazy_soname(QOR_ARCHIVE_SONAME ARCHIVE "libarchive.so.13")
set(CRYPTO_LINK_LIBRARIES ${OPENSSL_CRYPTO_LIBRARY})
qor_lazy_soname(QOR_CRYPTO_SONAME CRYPTO "libcrypto.so.3")
