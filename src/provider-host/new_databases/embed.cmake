# The files a new library store and a new task journal start as: a build
# step links the stores' libraries into a small program that migrates both
# in memory and writes their bytes as C++ source, compiled into ${target}.
# The program is relinked whenever a migration script or the opening code
# changes, and the source is made again whenever the program changes, so the
# images always come from this build's migrations. The tool names its one
# root in roots.cpp of its own, kept out of the providers' library.
add_executable(qor_make_new_database_images ${CMAKE_CURRENT_LIST_DIR}/make_images.cpp
  ${CMAKE_CURRENT_LIST_DIR}/roots.cpp)
target_link_libraries(qor_make_new_database_images PRIVATE qor_bdl-store qor_orchestrator)
target_compile_options(qor_make_new_database_images PRIVATE ${QOR_WARNINGS})
target_precompile_headers(qor_make_new_database_images REUSE_FROM qor_pch)
# Beside the build, not among the programs in bin/.
set_target_properties(qor_make_new_database_images PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/build-tools)
set(_qor_images_cpp ${CMAKE_BINARY_DIR}/generated/new_database_images.cpp)
add_custom_command(OUTPUT ${_qor_images_cpp}
  COMMAND qor_make_new_database_images ${_qor_images_cpp}
  DEPENDS qor_make_new_database_images
  COMMENT "Migrating a new library store and task journal for the programs")
target_sources(${target} PRIVATE ${_qor_images_cpp})
set_source_files_properties(${_qor_images_cpp} TARGET_DIRECTORY ${target} PROPERTIES
  SKIP_PRECOMPILE_HEADERS ON SKIP_UNITY_BUILD_INCLUSION ON)
