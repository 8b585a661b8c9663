# Compiles each snippet of this folder against the real headers (syntax and
# types only): a root named from its source compiles; a root named from a
# path the code joined must fail, and fail at the namer's argument.
# -D COMPILER=<c++> -D SOURCE_DIR=<checkout>
function(compile snippet out_result out_text)
  execute_process(COMMAND ${COMPILER} -std=c++23 -fsyntax-only -I${SOURCE_DIR}/src
                          ${SOURCE_DIR}/tests/compile/${snippet}
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(${out_result} ${result} PARENT_SCOPE)
  set(${out_text} "${out}" PARENT_SCOPE)
endfunction()

foreach(snippet IN ITEMS named_from_source.cpp request_path_named.cpp)
  compile(${snippet} result text)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${snippet}: a root named from its source does not compile:\n${text}")
  endif()
endforeach()

# Each snippet that must fail, with the namer (or constructor) and the
# source type its error must name.
foreach(case IN ITEMS "joined_path_named.cpp|install_root_named_by_arguments|ConfiguredText"
                      "joined_configured_file_named.cpp|folder_of_configured_file|ConfiguredText"
                      "joined_own_executable_named.cpp|install_root_of_own_executable|SystemText"
                      "joined_settings_entry_named.cpp|root_named_by_manager_settings|SettingsText"
                      "joined_local_package_folder_named.cpp|root_named_by_vpm_settings|SettingsText"
                      "joined_record_field_named.cpp|root_named_by_record|RecordText"
                      "joined_request_path_named.cpp|root_named_by_request|RequestText"
                      "joined_data_folder_named.cpp|root_named_by_configuration|ConfiguredText"
                      "joined_mutex_folder_named.cpp|root_named_by_configuration|ConfiguredText"
                      "joined_mutex_folder_at.cpp|named_mutex_folder_at|ConfiguredText"
                      "source_text_made_outside_reader.cpp|private|RequestText")
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 snippet)
  list(GET fields 1 where)
  list(GET fields 2 type)
  compile(${snippet} result text)
  if(result EQUAL 0)
    message(FATAL_ERROR "${snippet}: a root named from a joined path compiles")
  endif()
  if(NOT text MATCHES "${where}" OR NOT text MATCHES "${type}")
    message(FATAL_ERROR "${snippet}: fails for another reason:\n${text}")
  endif()
endforeach()
