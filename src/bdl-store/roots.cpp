/*
 * Makes a root name from a recorded path, which c_str() ends at the first NUL.
 */
#include "bdl-store/roots.h"

#include <filesystem>

namespace qor::bdl {

support::RootName download_file_named_by_record(const support::RecordText& stored_path) {
  return support::RootName::named(std::filesystem::path(stored_path.text().c_str()));
}

}  // namespace qor::bdl
