#include "support/lazy_library.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <openssl/crypto.h>

#include <cstdarg>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>

#include "support/crypto_library.h"

namespace qor::support {

namespace {

#define QOR_LOADER_ENTRY(name) #name "\0"

// The transfer options the network library's curl_easy_setopt takes, and no
// other: none names a file to read or write but CAINFO and CAPATH (the
// system's trust store, and the test build's extra CA); its cookie, netrc,
// upload, key-log and certificate-file options are not here. A "+" entry of
// the table below; the door check holds each to its list.
#define QOR_CURL_OPTIONS(X)                                                                                 \
  X(URL) X(PROTOCOLS_STR) X(REDIR_PROTOCOLS_STR) X(FOLLOWLOCATION) X(NOBODY) X(USERAGENT) X(CONNECTTIMEOUT_MS) \
  X(NOSIGNAL) X(PROXY) X(ERRORBUFFER) X(HEADERFUNCTION) X(HEADERDATA) X(WRITEFUNCTION) X(WRITEDATA)          \
  X(HTTPHEADER) X(CAINFO) X(CAPATH) X(CONNECT_TO)
#define QOR_CURL_OPTION_ENTRY(name) "+CURLOPT_" #name "\0"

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
    QOR_CURL_OPTIONS(QOR_CURL_OPTION_ENTRY)
    "=" QOR_CRYPTO_SONAME "\0"
    QOR_CRYPTO_FUNCTIONS(QOR_LOADER_ENTRY)
    "";

#undef QOR_LOADER_ENTRY
#undef QOR_CURL_OPTION_ENTRY

// Whether the table names the library `soname`.
bool library_listed(std::string_view soname) {
  for (const char* at = kTable + std::strlen(kTable) + 1; *at != '\0'; at += std::strlen(at) + 1) {
    if (at[0] == '=' && std::string_view(at + 1) == soname) return true;
  }
  return false;
}

constexpr CURLoption kCurlOptions[] = {
#define QOR_CURL_OPTION_VALUE(name) CURLOPT_##name,
    QOR_CURL_OPTIONS(QOR_CURL_OPTION_VALUE)
#undef QOR_CURL_OPTION_VALUE
};

using CurlSetopt = CURLcode (*)(CURL*, CURLoption, ...);
CurlSetopt library_setopt = nullptr;  // the library's own, set once before held_setopt is handed out

// The values an option that names a protocol or a file may take: the
// product's own, and no other. Transfers are HTTPS only (the loopback test
// server of the test build is HTTPS too); the trusted certificates are the
// system's store and, in a build with the test seams, the one CA file
// $QOR_TEST_CA_FILE names.
constexpr std::string_view kProtocols = "https";
constexpr std::string_view kSystemCertificates = "/etc/ssl/certs";

bool allowed_text(CURLoption option, const char* value) {
  if (value == nullptr) return false;
  const std::string_view text(value);
  switch (option) {
    case CURLOPT_PROTOCOLS_STR:
    case CURLOPT_REDIR_PROTOCOLS_STR:
      return text == kProtocols;
    case CURLOPT_CAPATH:
      return text == kSystemCertificates;
    case CURLOPT_CAINFO: {
#ifdef QOR_TESTING
      const char* test_ca = std::getenv("QOR_TEST_CA_FILE");
      return test_ca != nullptr && *test_ca != '\0' && text == test_ca;
#else
      return false;
#endif
    }
    default:
      return true;
  }
}

// What the loader hands out as curl_easy_setopt: the library's own for an
// option of kCurlOptions (its argument passed on with the type the option's
// number gives), CURLE_UNKNOWN_OPTION for any other, which is not set. The
// options that name a protocol or a file take only the values allowed_text
// gives (CURLE_BAD_FUNCTION_ARGUMENT for any other), and a handle given a
// URL is held to HTTPS first, whether or not its caller sets the protocols:
// a file:// URL is refused by the library when the transfer starts.
CURLcode held_setopt(CURL* handle, CURLoption option, ...) {
  if (std::find(std::begin(kCurlOptions), std::end(kCurlOptions), option) == std::end(kCurlOptions))
    return CURLE_UNKNOWN_OPTION;
  va_list args;
  // The signature is the library's own curl_easy_setopt, whose definition
  // starts its arguments after the same enumeration: an enumeration passed
  // here arrives as the int it promotes to, which clang warns of.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif
  va_start(args, option);
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
  CURLcode result;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = library_setopt(handle, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    void* value = va_arg(args, void*);
    if (option == CURLOPT_PROTOCOLS_STR || option == CURLOPT_REDIR_PROTOCOLS_STR || option == CURLOPT_CAINFO ||
        option == CURLOPT_CAPATH) {
      result = allowed_text(option, static_cast<const char*>(value)) ? library_setopt(handle, option, value)
                                                                     : CURLE_BAD_FUNCTION_ARGUMENT;
    } else if (option == CURLOPT_URL) {
      const std::string protocols(kProtocols);
      result = library_setopt(handle, CURLOPT_PROTOCOLS_STR, protocols.c_str());
      if (result == CURLE_OK) result = library_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, protocols.c_str());
      if (result == CURLE_OK) result = library_setopt(handle, option, value);
    } else {
      result = library_setopt(handle, option, value);
    }
  } else if (option < CURLOPTTYPE_OFF_T) {
    result = library_setopt(handle, option, va_arg(args, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    result = library_setopt(handle, option, va_arg(args, curl_off_t));
  } else {
    result = library_setopt(handle, option, va_arg(args, void*));
  }
  va_end(args);
  return result;
}

// The crypto library reads the file $OPENSSL_CONF names (or its built-in
// default) at its first initialisation, and loads the modules that file
// names by path. Before the crypto library or the network library (which
// initialises the crypto library with configuration), or any library that
// brings it, is loaded, the loader initialises it without: once done, later
// requests for the configuration are no-ops. False when the crypto library
// cannot be initialised.
bool crypto_configuration_off() {
  static const bool done = [] {
    void* crypto = ::dlopen(QOR_CRYPTO_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (crypto == nullptr) return false;
    using Init = int (*)(std::uint64_t, const OPENSSL_INIT_SETTINGS*);
    const auto init = reinterpret_cast<Init>(::dlsym(crypto, "OPENSSL_init_crypto"));
    return init != nullptr && init(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
  }();
  return done;
}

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
  // Only the libraries of the table are loaded: loading runs a library's
  // initialisers, so any other soname is refused before it is opened.
  if (!library_listed(soname)) {
    failure_ = std::string("library unavailable: ") + soname + " is not a library of the loader's table";
    return;
  }
  // Every library of the table may bring the crypto library with it (the
  // network and ZIP libraries do): its configuration is off before any loads.
  if (!crypto_configuration_off()) {
    failure_ = std::string("library unavailable: ") + QOR_CRYPTO_SONAME + " could not be initialised";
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
  if (found != nullptr && std::strcmp(name, "curl_easy_setopt") == 0) {
    static std::once_flag once;
    std::call_once(once, [found] { library_setopt = reinterpret_cast<CurlSetopt>(found); });
    return reinterpret_cast<void*>(&held_setopt);
  }
  return found;
}

}  // namespace qor::support
