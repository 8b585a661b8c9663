#pragma once
// The files a new library store and a new task journal start as, made while
// the program was built by running the stores' own migrations in memory
// (make_images.cpp, run by embed.cmake beside this file). A first start
// writes them as they are instead of migrating a database of its own.

#include <string_view>

namespace qor::host {

// bdl::new_bdl_store_image() as the build made it.
std::string_view built_bdl_store_image();
// orchestrator::new_task_journal_image() as the build made it.
std::string_view built_task_journal_image();

}  // namespace qor::host
