# Embeds text files (SQL schemas, tables, the Unity package) into a target.
#
#   qor_embed(TARGET qor_bdl-store NAME bdl_schema FILE schemas/bdl/schema.sql)
#
# generates generated/embedded/<NAME>.h declaring
#   namespace qor::embedded { std::string_view <NAME>(); }
# and compiles the file's bytes into TARGET. The file is re-embedded whenever it
# changes.
function(qor_embed)
  cmake_parse_arguments(E "" "TARGET;NAME;FILE" "" ${ARGN})
  get_filename_component(src ${E_FILE} ABSOLUTE BASE_DIR ${CMAKE_SOURCE_DIR})
  set(out_dir ${CMAKE_BINARY_DIR}/generated/embedded)
  set(out_cpp ${out_dir}/${E_NAME}.cpp)
  set(out_h ${out_dir}/${E_NAME}.h)
  file(MAKE_DIRECTORY ${out_dir})
  file(WRITE ${out_h}.tmp
    "#pragma once\n#include <string_view>\nnamespace qor::embedded {\n"
    "// The bytes of ${E_FILE}, embedded at build time.\n"
    "std::string_view ${E_NAME}();\n}\n")
  file(COPY_FILE ${out_h}.tmp ${out_h} ONLY_IF_DIFFERENT)
  file(REMOVE ${out_h}.tmp)
  add_custom_command(OUTPUT ${out_cpp}
    COMMAND ${CMAKE_COMMAND} -DIN=${src} -DOUT=${out_cpp} -DNAME=${E_NAME}
            -P ${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake
    DEPENDS ${src} ${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake
    COMMENT "Embedding ${E_FILE}")
  target_sources(${E_TARGET} PRIVATE ${out_cpp})
  # The file needs only <string_view>: loading the shared precompiled header
  # would cost it several seconds, and it is compiled on its own.
  set_source_files_properties(${out_cpp} TARGET_DIRECTORY ${E_TARGET} PROPERTIES
    SKIP_PRECOMPILE_HEADERS ON SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
