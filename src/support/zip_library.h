#pragma once
// libzip, loaded on the first archive opened rather than at every start of
// the programs (see lazy_library.h): the functions the ZIP readers call.

#include <zip.h>

#include <string>

namespace qor::support::zip {

struct ZipLibrary {
  decltype(&::zip_discard) discard;
  decltype(&::zip_error_fini) error_fini;
  decltype(&::zip_error_init_with_code) error_init_with_code;
  decltype(&::zip_error_strerror) error_strerror;
  decltype(&::zip_fclose) fclose;
  decltype(&::zip_fdopen) fdopen;
  decltype(&::zip_file_get_external_attributes) file_get_external_attributes;
  decltype(&::zip_file_strerror) file_strerror;
  decltype(&::zip_fopen_index) fopen_index;
  decltype(&::zip_fread) fread;
  decltype(&::zip_get_name) get_name;
  decltype(&::zip_get_num_entries) get_num_entries;
  decltype(&::zip_stat_index) stat_index;
  decltype(&::zip_stat_init) stat_init;
  decltype(&::zip_strerror) strerror;
  std::string failure;  // empty once every function was found; else why not
};

// Loads the library once; a table with a failure when it cannot be used
// (then none of its functions may be called).
const ZipLibrary& zip_library();

}  // namespace qor::support::zip
