# Compiles each snippet of this folder against the real headers (syntax and
# types only): a root named from its source compiles; a root named from a
# path the code joined must fail, and fail at the namer's argument.
# -D COMPILER=<c++> -D SOURCE_DIR=<checkout> -D OUT=<scratch folder for the compilers' output>
# The snippets are queued, then compiled all at once (execute_process starts
# its commands side by side), each by a compiler of its own writing to a file
# of its own; then each outcome is judged.
set(queued "")
set(commands "")
function(queue snippet mode where type)
  set(queued ${queued} "${snippet}|${mode}|${where}|${type}" PARENT_SCOPE)
  set(commands ${commands} COMMAND sh -c [[exec "$0" -std=c++23 -fsyntax-only "-I$1/src" "$1/tests/compile/$2" > "$3/$2.txt" 2>&1]]
      ${COMPILER} ${SOURCE_DIR} ${snippet} ${OUT} PARENT_SCOPE)
endfunction()

foreach(snippet IN ITEMS named_from_source.cpp request_path_named.cpp)
  queue(${snippet} pass - -)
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
  queue(${snippet} fail ${where} ${type})
endforeach()

file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT})
execute_process(${commands} RESULTS_VARIABLE results)
foreach(entry result IN ZIP_LISTS queued results)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 snippet)
  list(GET fields 1 mode)
  list(GET fields 2 where)
  list(GET fields 3 type)
  file(READ ${OUT}/${snippet}.txt text)
  if(mode STREQUAL "pass")
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "${snippet}: a root named from its source does not compile:\n${text}")
    endif()
  elseif(result EQUAL 0)
    message(FATAL_ERROR "${snippet}: a root named from a joined path compiles")
  elseif(NOT text MATCHES "${where}" OR NOT text MATCHES "${type}")
    message(FATAL_ERROR "${snippet}: fails for another reason:\n${text}")
  endif()
endforeach()
file(REMOVE_RECURSE ${OUT})
