#include "support/lazy_library.h"

#include <dlfcn.h>

#include <cstring>
#include <string_view>

#include "support/crypto_library.h"

namespace qor::support {

namespace {

#define QOR_LOADER_ENTRY(name) #name "\0"

// Every function a loaded library hands out, and no other: "=soname", then
// the names taken from it, one C string each; an empty string ends it. None
// of them names a file or opens one by name (the network library's file
// parts, the archive readers' by-path opens, the crypto library's file BIOs
// and certificate stores are not here). scripts/check-fs-door reads this
// table from the built object and holds each entry to its list, so a new
// entry needs its reason there.
constexpr char kTable[] =
    "qor-loader-table\0"
    "=" QOR_ARCHIVE_SONAME "\0"
    "archive_entry_filetype\0"
    "archive_entry_pathname\0"
    "archive_entry_pathname_utf8\0"
    "archive_entry_size\0"
    "archive_entry_size_is_set\0"
    "archive_entry_sparse_count\0"
    "archive_errno\0"
    "archive_error_string\0"
    "archive_filter_code\0"
    "archive_filter_count\0"
    "archive_read_data_block\0"
    "archive_read_data_skip\0"
    "archive_read_free\0"
    "archive_read_new\0"
    "archive_read_next_header\0"
    "archive_read_open_fd\0"
    "archive_read_support_filter_gzip\0"
    "archive_read_support_format_empty\0"
    "archive_read_support_format_tar\0"
    "=" QOR_ZIP_SONAME "\0"
    "zip_discard\0"
    "zip_error_fini\0"
    "zip_error_init_with_code\0"
    "zip_error_strerror\0"
    "zip_fclose\0"
    "zip_fdopen\0"
    "zip_file_get_external_attributes\0"
    "zip_file_strerror\0"
    "zip_fopen_index\0"
    "zip_fread\0"
    "zip_get_name\0"
    "zip_get_num_entries\0"
    "zip_stat_index\0"
    "zip_stat_init\0"
    "zip_strerror\0"
    "=" QOR_CURL_SONAME "\0"
    "curl_easy_cleanup\0"
    "curl_easy_getinfo\0"
    "curl_easy_init\0"
    "curl_easy_pause\0"
    "curl_easy_setopt\0"
    "curl_easy_strerror\0"
    "curl_free\0"
    "curl_global_init\0"
    "curl_multi_add_handle\0"
    "curl_multi_cleanup\0"
    "curl_multi_info_read\0"
    "curl_multi_init\0"
    "curl_multi_perform\0"
    "curl_multi_poll\0"
    "curl_multi_remove_handle\0"
    "curl_multi_setopt\0"
    "curl_multi_strerror\0"
    "curl_slist_append\0"
    "curl_slist_free_all\0"
    "curl_url\0"
    "curl_url_cleanup\0"
    "curl_url_get\0"
    "curl_url_set\0"
    "=" QOR_CRYPTO_SONAME "\0"
    QOR_CRYPTO_FUNCTIONS(QOR_LOADER_ENTRY)
    "";

#undef QOR_LOADER_ENTRY

// Whether the table lists `name` for `soname`.
bool listed(std::string_view soname, std::string_view name) {
  bool in_library = false;
  for (const char* at = kTable + std::strlen(kTable) + 1; *at != '\0'; at += std::strlen(at) + 1) {
    const std::string_view entry(at);
    if (entry.front() == '=') {
      in_library = entry.substr(1) == soname;
    } else if (in_library && entry == name) {
      return true;
    }
  }
  return false;
}

}  // namespace

// The one place a shared library is loaded: by soname, through the
// loader's own search of the system's library folders, never by a path.
LibraryLoader::LibraryLoader(const char* soname) : soname_(soname) {
  if (std::strchr(soname, '/') != nullptr) {
    failure_ = std::string("library unavailable: ") + soname + " is a path, not a soname";
    return;
  }
  handle_ = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* text = ::dlerror();
    failure_ = std::string("library unavailable: ") + (text != nullptr ? text : soname);
  }
}

void* LibraryLoader::find(const char* name) {
  if (!listed(soname_, name)) {
    if (failure_.empty()) failure_ = std::string("library unavailable: ") + name + " is not in the loader's table";
    return nullptr;
  }
  void* found = handle_ != nullptr ? ::dlsym(handle_, name) : nullptr;
  if (found == nullptr && failure_.empty()) failure_ = std::string("library unavailable: ") + soname_ + " lacks " + name;
  return found;
}

}  // namespace qor::support
