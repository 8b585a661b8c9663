#pragma once
// Where the store's readers get the names of files they look at: a finished
// download's stored path is the file the desktop shell reported it wrote,
// kept in the download journal. This file is the library's one place that
// makes a root name.

#include <string>

#include "support/fs/root_name.h"
#include "support/fs/root_sources.h"

namespace qor::bdl {

// The file a completed download's journal entry names (its text up to a NUL,
// as the system would see it).
support::RootName download_file_named_by_record(const support::RecordText& stored_path);

}  // namespace qor::bdl
