# Script mode: compiles the editor package as a project holds it, against
# the shim assemblies and a Modular Avatar assembly of its own, every
# warning an error:
#   staging (default): the core scripts; the shipped stub as Modular Avatar;
#   work: the core and production scripts; the test Modular Avatar assembly
#     (ModularAvatarTestTypes.cs: the stub's types with references that
#     resolve, and the further types) in the stub's place.
#   -DMCS=<mcs> -DSOURCE=<checkout> -DOUT=<folder> [-DPROJECT=staging|work]
#   [-DEXTRA=<one more .cs>]
#   [-DTESTS=<tests .cs, ;-separated> -DMONO=<mono>]: then builds Qor.Editor.Tests
#     and runs it (in a work project with WORK_PROJECT defined)
cmake_minimum_required(VERSION 3.20)
file(MAKE_DIRECTORY ${OUT})
file(STRINGS ${SOURCE}/unity-package/tables.list lines)
if(NOT DEFINED PROJECT)
  set(PROJECT staging)
endif()
set(core_files "")
set(stub_files "")
foreach(line IN LISTS lines)
  if(line MATCHES "^(core|production|stub) (.+\\.cs)$")
    if(CMAKE_MATCH_1 STREQUAL "stub")
      list(APPEND stub_files ${SOURCE}/unity-package/${CMAKE_MATCH_2})
    elseif(CMAKE_MATCH_1 STREQUAL "core" OR PROJECT STREQUAL "work")
      list(APPEND core_files ${SOURCE}/unity-package/${CMAKE_MATCH_2})
    endif()
  endif()
endforeach()
if(PROJECT STREQUAL "work")
  set(stub_files ${SOURCE}/tests/unity-shim/ModularAvatarTestTypes.cs)
endif()
if(DEFINED EXTRA)
  list(APPEND core_files ${EXTRA})
endif()

function(compile out)
  execute_process(COMMAND ${MCS} -nologo -target:library -warnaserror -out:${OUT}/${out} ${ARGN}
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${out} does not compile")
  endif()
endfunction()

set(shim ${SOURCE}/tests/unity-shim)
compile(UnityEngine.dll ${shim}/UnityEngine.cs)
compile(UnityEditor.dll -r:${OUT}/UnityEngine.dll ${shim}/UnityEditor.cs)
compile(nadena.dev.modular-avatar.core.dll -r:${OUT}/UnityEngine.dll ${stub_files})
compile(Qor.Editor.dll -r:${OUT}/UnityEngine.dll -r:${OUT}/UnityEditor.dll
        -r:${OUT}/nadena.dev.modular-avatar.core.dll ${core_files})

if(DEFINED TESTS)
  set(defines "")
  if(PROJECT STREQUAL "work")
    set(defines -define:WORK_PROJECT)
  endif()
  compile(Qor.Editor.Tests.exe -target:exe ${defines} -r:${OUT}/UnityEngine.dll -r:${OUT}/UnityEditor.dll
          -r:${OUT}/nadena.dev.modular-avatar.core.dll -r:${OUT}/Qor.Editor.dll ${TESTS})
  # The tests' temporary folders lie in the build tree, removed after the run.
  set(tmp ${OUT}/tmp)
  file(REMOVE_RECURSE ${tmp})
  file(MAKE_DIRECTORY ${tmp})
  execute_process(COMMAND ${CMAKE_COMMAND} -E env TMPDIR=${tmp} ${MONO} ${OUT}/Qor.Editor.Tests.exe
                          ${SOURCE}/tests/fixtures/bridge-envelope.tsv
                          ${SOURCE}/tests/fixtures/wyk-production-checks.tsv
                          ${SOURCE}/tests/fixtures/face-tracking-facts.json
                  RESULT_VARIABLE rc)
  file(REMOVE_RECURSE ${tmp})
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "Qor.Editor.Tests failed")
  endif()
endif()
