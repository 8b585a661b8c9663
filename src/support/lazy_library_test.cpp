#include "support/lazy_library.h"

#include <gtest/gtest.h>

#include <string>

namespace qor::support::lazy_library_test {
namespace {

// The loader hands out the functions of its table and nothing else: a
// function the library has, but the table leaves out, is missing.
TEST(LibraryLoader, HandsOutOnlyTheFunctionsOfItsTable) {
  struct Case {
    const char* soname;
    const char* name;
    bool handed_out;
  };
  const Case cases[] = {
      {QOR_ZIP_SONAME, "zip_fdopen", true},
      {QOR_ZIP_SONAME, "zip_open", false},
      {QOR_ZIP_SONAME, "zip_source_file", false},
      {QOR_ARCHIVE_SONAME, "archive_read_open_fd", true},
      {QOR_ARCHIVE_SONAME, "archive_read_open_filename", false},
      {QOR_ZIP_SONAME, "archive_read_open_fd", false},
      {QOR_CRYPTO_SONAME, "EVP_sha256", true},
      {QOR_CRYPTO_SONAME, "BIO_new_file", false},
      {"libc.so.6", "open", false},
  };
  for (const Case& c : cases) {
    LibraryLoader lib(c.soname);
    void* found = lib.find(c.name);
    EXPECT_EQ(found != nullptr, c.handed_out) << c.soname << " " << c.name;
    if (!c.handed_out) {
      EXPECT_NE(lib.failure().find(c.name), std::string::npos) << lib.failure();
    }
  }
}

}  // namespace
}  // namespace qor::support::lazy_library_test
