# One static library per component folder of src/, found by globbing so that a
# new module needs no CMake edit:
#   src/<name>/**.cpp            -> library qor_<name>   (not *_test.cpp, not bin/)
#   src/<name>/**_test.cpp       -> test binary qor_<name>_tests, one ctest entry
#   src/<name>/**_test_util.cpp  -> compiled into that test binary only
#   src/<name>/bin/*.cpp         -> one program per file (qor_programs)
#   src/<name>/**/embed.cmake    -> included with `target` set, for qor_embed lines
# EXCLUDE takes regular expressions of paths kept out of the library (the
# caller builds them into a library of their own). LIB_EXCLUDE keeps paths
# out of the library only: their tests stay in the component's test binary.

# The formatting library's compiled half (fmt's format-inl.h: the formatting
# engine, the float and integer writers), compiled once into a library of our
# own. In fmt's header-only mode every translation unit that formats compiled,
# instrumented and emitted the whole engine again: some 700 kB of machine code
# in each sanitizer unity batch, and a fifth of a cold test build's compile
# time. Debian ships the compiled fmt as a shared library only, which the
# statically linked programs cannot take, so its sources are built here, in
# every build type.
# A generated file is rewritten only when its text changes (written beside it,
# then copied over it if different), so that a configure of an up-to-date tree
# leaves every object as it is.
function(qor_write_if_changed file text)
  file(WRITE ${file}.tmp "${text}")
  file(COPY_FILE ${file}.tmp ${file} ONLY_IF_DIFFERENT)
  file(REMOVE ${file}.tmp)
endfunction()
qor_write_if_changed(${CMAKE_BINARY_DIR}/qor_fmt.cpp [[
// The formatting library's functions that its headers declare only.
#include <fmt/format-inl.h>

FMT_BEGIN_NAMESPACE
namespace detail {
template FMT_API auto dragonbox::to_decimal(float x) noexcept -> dragonbox::decimal_fp<float>;
template FMT_API auto dragonbox::to_decimal(double x) noexcept -> dragonbox::decimal_fp<double>;
template FMT_API locale_ref::locale_ref(const std::locale& loc);
template FMT_API auto locale_ref::get<std::locale>() const -> std::locale;
template FMT_API auto thousands_sep_impl(locale_ref) -> thousands_sep_result<char>;
template FMT_API auto decimal_point_impl(locale_ref) -> char;
template FMT_API void buffer<char>::append(const char*, const char*);
template FMT_API void vformat_to(buffer<char>&, string_view,
                                 basic_format_args<FMT_BUFFER_CONTEXT(char)>, locale_ref);
template FMT_API auto thousands_sep_impl(locale_ref) -> thousands_sep_result<wchar_t>;
template FMT_API auto decimal_point_impl(locale_ref) -> wchar_t;
template FMT_API void buffer<wchar_t>::append(const wchar_t*, const wchar_t*);
}  // namespace detail
FMT_END_NAMESPACE
]])
add_library(qor_fmt STATIC ${CMAKE_BINARY_DIR}/qor_fmt.cpp)
target_include_directories(qor_fmt SYSTEM PUBLIC $<TARGET_PROPERTY:fmt::fmt,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_options(qor_fmt PRIVATE ${QOR_WARNINGS})

# Heavy headers compiled once and reused by every target.
qor_write_if_changed(${CMAKE_BINARY_DIR}/qor_pch.cpp "// precompiled headers only\n")
add_library(qor_pch STATIC ${CMAKE_BINARY_DIR}/qor_pch.cpp)
target_link_libraries(qor_pch PRIVATE nlohmann_json::nlohmann_json qor_fmt Threads::Threads)
target_compile_options(qor_pch PRIVATE ${QOR_WARNINGS})
set(QOR_PCH_HEADERS ${CMAKE_SOURCE_DIR}/cmake/clang_prelude.h
  <nlohmann/json.hpp> <fmt/format.h> <string> <string_view> <vector> <map>
  <optional> <expected> <memory> <functional> <algorithm> <cstdint> <cstdlib>
  <filesystem> <fstream> <sstream> <chrono> <thread> <mutex> <condition_variable>
  <atomic> <set> <unordered_map> <variant> <deque> <array> <span>)
target_precompile_headers(qor_pch PRIVATE ${QOR_PCH_HEADERS})
# The test binaries' own: the same headers and GoogleTest's, which every test
# batch parsed again (a few seconds each).
if(QOR_BUILD_TESTS)
  qor_write_if_changed(${CMAKE_BINARY_DIR}/qor_test_pch.cpp "// precompiled headers only\n")
  add_library(qor_test_pch STATIC ${CMAKE_BINARY_DIR}/qor_test_pch.cpp)
  target_link_libraries(qor_test_pch PRIVATE nlohmann_json::nlohmann_json qor_fmt Threads::Threads GTest::gtest GTest::gmock)
  target_compile_options(qor_test_pch PRIVATE ${QOR_WARNINGS} ${QOR_TEST_CODE_OPTIONS})
  target_precompile_headers(qor_test_pch PRIVATE ${QOR_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
endif()

# Unity builds: a component's library and its test binary (and the e2e
# binary and the test tools) compile in batches of QOR_UNITY_BATCH files, each
# batch one compiler run, so the heavy headers (the standard library, json,
# fmt, gtest) are parsed, and the inline and template functions they bring
# compiled and instrumented, once per batch rather than once per file. Most
# of a sanitizer build's time goes there: a test batch of 16 files costs
# about as much as one of 40, so batches are large (64 files: today one per
# target). The files of a batch share one
# translation unit, so names at file scope (anonymous namespaces, `using`
# declarations, `static`, macros) must not clash within a component:
# - a test file puts its code in a namespace named after the file:
#   `namespace qor::bdl::catalog_test {` then `namespace {` (the folder name
#   goes in front when two test files share a name: `catalog_records_test`);
# - a library file whose helper clashes with another file's (a "redefinition
#   of ... {anonymous}::x" or "is ambiguous" error naming two files) renames
#   its helper (`member` -> `terms_member`);
# - only where renaming is unreasonable, the file goes in QOR_UNITY_SKIP.
# -DQOR_UNITY=OFF compiles file by file; -DQOR_UNITY_BATCH=0 puts a whole
# target in one batch, which shows every clash of a component at once.
option(QOR_UNITY "Compile components and their tests in unity batches" ON)
# Files compiled on their own, outside the batches (paths from the checkout).
set(QOR_UNITY_SKIP
  src/provider-host/host/routing.cpp)  # its `Rule` table clashes with capabilities.cpp
# Files that scripts/check-fs-door lets reference a call it refuses elsewhere
# (its EXCEPTIONS name each with the reason), or whose functions it lists as
# readers (HELD_MAKERS): compiled on their own, so that an exception or a
# reader covers that file and no other file of its batch.
set(QOR_OWN_OBJECTS
  src/support/lazy_library.cpp
  src/support/sqlite/sqlite.cpp
  src/platform/child_process.cpp
  src/platform/group_watchdog.cpp
  src/orchestrator/environment/network_check.cpp
  src/project-manager/network/name_resolver.cpp
  src/distribution/progress_window_gtk.cpp
  src/acquisition/warehouse/zip_names.cpp
  src/unity-bridge/production_job_staging.cpp
  # The files of the readers the door check's HELD_MAKERS names: each reader
  # is found by its symbol in its own file's object.
  src/platform/named_mutex.cpp
  src/project-manager/deployment/deployment_adapter.cpp
  src/provider-host/faces/service_faces.cpp
  src/provider-host/faces/library_service.cpp
  src/provider-host/host/provider_entry.cpp
  src/distribution/commands.cpp
  src/provider-host/routes/common/route_params.cpp
  src/provider-host/routes/acquisition/import_routes.cpp
  src/provider-host/routes/production/production_routes.cpp
  src/provider-host/routes/production/production_decisions.cpp
  src/provider-host/routes/production/material_plan_task.cpp
  src/project-manager/vpm/package_origins.cpp
  src/project-manager/managers_snapshot.cpp
  src/project-manager/project_inspection.cpp
  src/project-manager/vpm/package_collection.cpp)
set(QOR_UNITY_BATCH 64 CACHE STRING "Files per unity batch (0: one batch per target)")
function(qor_unity target)
  if(QOR_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
      UNITY_BUILD_BATCH_SIZE ${QOR_UNITY_BATCH})
    # Every file of a batch is an included file, where g++ warns of types
    # that use an anonymous namespace as it would in a header.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

# A googletest binary as ctest entries <name>.1 ... <name>.N, each running
# every Nth test through googletest's own sharding, so that ctest spreads a
# long binary over the cores instead of waiting on it alone; the long ones
# are announced as such (COST) so a fresh build starts them first. COST is
# about the seconds one entry takes on a loaded two-core machine (default:
# SHARDS), the unit of every entry's COST, so that ctest starts the longest
# first and none of them is left to run alone at the end.
# SHARDS defaults to 1; QOR_TEST_SHARD_SCALE multiplies every count (for a
# machine with many cores). ALONE names tests (Suite.Test) that take a large
# part of the binary's time on their own: each runs as an entry of its own,
# <name>.<Suite.Test>, started before the shards, which leave it out, so
# that the shards after it keep the other cores busy instead of one shard
# holding it at the end.
set(QOR_TEST_SHARD_SCALE 1 CACHE STRING "Multiplies each test binary's shard count")
function(qor_add_gtest name target)
  cmake_parse_arguments(T "" "SHARDS;COST" "ALONE" ${ARGN})
  if(NOT T_SHARDS)
    set(T_SHARDS 1)
  endif()
  if(NOT T_COST)
    set(T_COST ${T_SHARDS})
  endif()
  math(EXPR n "${T_SHARDS} * ${QOR_TEST_SHARD_SCALE}")
  set(env "QOR_BIN_DIR=${CMAKE_BINARY_DIR}/bin;QOR_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  set(filter "")
  if(T_ALONE)
    math(EXPR alone_cost "${T_COST} * 10")
    foreach(t IN LISTS T_ALONE)
      add_test(NAME ${name}.${t} COMMAND ${target} --gtest_brief=1 --gtest_filter=${t})
      set_tests_properties(${name}.${t} PROPERTIES TIMEOUT 900 COST ${alone_cost} ENVIRONMENT "${env}")
    endforeach()
    list(JOIN T_ALONE ":" others)
    set(filter --gtest_filter=-${others})
  endif()
  if(n EQUAL 1)
    add_test(NAME ${name} COMMAND ${target} --gtest_brief=1 ${filter})
    set_tests_properties(${name} PROPERTIES TIMEOUT 900 COST ${T_COST} ENVIRONMENT "${env}")
    return()
  endif()
  math(EXPR last "${n} - 1")
  foreach(i RANGE ${last})
    math(EXPR shown "${i} + 1")
    add_test(NAME ${name}.${shown} COMMAND ${target} --gtest_brief=1 ${filter})
    set_tests_properties(${name}.${shown} PROPERTIES TIMEOUT 900 COST ${T_COST}
      ENVIRONMENT "${env};GTEST_TOTAL_SHARDS=${n};GTEST_SHARD_INDEX=${i}")
  endforeach()
endfunction()

function(qor_component name)
  cmake_parse_arguments(C "" "NAMESPACE;TEST_SHARDS;TEST_COST" "DEPS;LIBS;EXCLUDE;LIB_EXCLUDE;TEST_ALONE" ${ARGN})
  set(dir ${CMAKE_SOURCE_DIR}/src/${name})
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(lib_sources "")
  set(test_sources "")
  foreach(f IN LISTS all)
    set(excluded OFF)
    foreach(pattern IN LISTS C_EXCLUDE)
      if(f MATCHES "${pattern}")
        set(excluded ON)
      endif()
    endforeach()
    if(excluded OR f MATCHES "/bin/[^/]*\\.cpp$")
      continue()
    elseif(f MATCHES "_test\\.cpp$" OR f MATCHES "_test_util\\.cpp$")
      list(APPEND test_sources ${f})
    else()
      set(lib_excluded OFF)
      foreach(pattern IN LISTS C_LIB_EXCLUDE)
        if(f MATCHES "${pattern}")
          set(lib_excluded ON)
        endif()
      endforeach()
      if(NOT lib_excluded)
        list(APPEND lib_sources ${f})
      endif()
    endif()
  endforeach()
  foreach(f IN LISTS QOR_UNITY_SKIP)
    set_source_files_properties(${CMAKE_SOURCE_DIR}/${f} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
  # A library's one place that names roots (support/fs/root_name.h), and each
  # file that scripts/check-fs-door names in an exception, stays an object of
  # its own, so that the door check can tell it from the others.
  foreach(f IN LISTS QOR_OWN_OBJECTS)
    set_source_files_properties(${CMAKE_SOURCE_DIR}/${f} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
  foreach(f IN LISTS lib_sources)
    if(f MATCHES "/roots\\.cpp$")
      set_source_files_properties(${f} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
  if(NOT lib_sources)
    set(lib_sources ${CMAKE_BINARY_DIR}/qor_pch.cpp)
  endif()
  set(target qor_${name})
  add_library(${target} STATIC ${lib_sources})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${target} PUBLIC ${C_DEPS} ${C_LIBS})
  target_compile_options(${target} PRIVATE ${QOR_WARNINGS})
  target_precompile_headers(${target} REUSE_FROM qor_pch)
  qor_unity(${target})
  # Texts a module carries: each module folder may hold an embed.cmake with
  # qor_embed(TARGET ${target} ...) lines (the variable `target` is set here).
  file(GLOB_RECURSE embeds CONFIGURE_DEPENDS ${dir}/embed.cmake)
  foreach(e IN LISTS embeds)
    include(${e})
  endforeach()

  if(QOR_BUILD_TESTS AND test_sources)
    add_executable(${target}_tests ${test_sources})
    target_link_libraries(${target}_tests PRIVATE ${target} qor_test_support GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_options(${target}_tests PRIVATE ${QOR_WARNINGS} ${QOR_TEST_CODE_OPTIONS})
    target_precompile_headers(${target}_tests REUSE_FROM qor_test_pch)
    qor_unity(${target}_tests)
    qor_add_gtest(${name} ${target}_tests SHARDS ${C_TEST_SHARDS} COST ${C_TEST_COST} ALONE ${C_TEST_ALONE})
  endif()
endfunction()

function(qor_programs name)
  cmake_parse_arguments(P "STATIC" "" "DEPS" ${ARGN})
  file(GLOB entries CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/bin/*.cpp)
  foreach(f IN LISTS entries)
    get_filename_component(prog ${f} NAME_WE)
    # A program named like its component's library (qor_distribution) gets
    # its own target name and keeps its file name.
    set(prog_file ${prog})
    if(TARGET ${prog})
      set(prog ${prog}_program)
    endif()
    add_executable(${prog} ${f})
    set_target_properties(${prog} PROPERTIES OUTPUT_NAME ${prog_file})
    set_property(GLOBAL APPEND PROPERTY QOR_PROGRAMS ${prog})
    target_link_libraries(${prog} PRIVATE ${P_DEPS})
    target_compile_options(${prog} PRIVATE ${QOR_WARNINGS})
    target_precompile_headers(${prog} REUSE_FROM qor_pch)
    if(P_STATIC)
      qor_static_link(${prog})
    endif()
  endforeach()
endfunction()
