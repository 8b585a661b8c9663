#include "support/lazy_library.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "support/crypto_library.h"
#include "tests/support/temp_dir.h"

namespace qor::support::lazy_library_test {
namespace {

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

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

// Only the libraries of the table are loaded at all: loading runs a
// library's initialisers, so a soname outside it is refused before dlopen.
TEST(LibraryLoader, RefusesALibraryOutsideItsTableBeforeLoadingIt) {
  const char* other = "libicuio.so.72";  // installed with ICU, never loaded by the product
  LibraryLoader lib(other);
  EXPECT_NE(lib.failure().find("libicuio.so.72 is not a library of the loader's table"), std::string::npos)
      << lib.failure();
  EXPECT_EQ(lib.find("u_fopen_72"), nullptr);
  EXPECT_EQ(::dlopen(other, RTLD_NOW | RTLD_NOLOAD), nullptr) << "the library was loaded";
}

// The network library's curl_easy_setopt sets the options the table lists
// and refuses every other (a cookie jar or a netrc file names a file).
TEST(LibraryLoader, HandsOutASetoptThatRefusesUnlistedOptions) {
  LibraryLoader lib(QOR_CURL_SONAME);
  CURL* (*init)() = nullptr;
  void (*cleanup)(CURL*) = nullptr;
  CURLcode (*setopt)(CURL*, CURLoption, ...) = nullptr;
  lib.get("curl_easy_init", init);
  lib.get("curl_easy_cleanup", cleanup);
  lib.get("curl_easy_setopt", setopt);
  ASSERT_TRUE(lib.failure().empty()) << lib.failure();
  CURL* easy = init();
  ASSERT_NE(easy, nullptr);
  EXPECT_EQ(setopt(easy, CURLOPT_URL, "https://example.test/"), CURLE_OK);
  EXPECT_EQ(setopt(easy, CURLOPT_NOSIGNAL, 1L), CURLE_OK);
  EXPECT_EQ(setopt(easy, CURLOPT_WRITEFUNCTION, &discard), CURLE_OK);
  EXPECT_EQ(setopt(easy, CURLOPT_COOKIEJAR, "cookies.txt"), CURLE_UNKNOWN_OPTION);
  EXPECT_EQ(setopt(easy, CURLOPT_COOKIEFILE, "cookies.txt"), CURLE_UNKNOWN_OPTION);
  EXPECT_EQ(setopt(easy, CURLOPT_NETRC_FILE, "netrc"), CURLE_UNKNOWN_OPTION);
  EXPECT_EQ(setopt(easy, CURLOPT_NETRC, 2L), CURLE_UNKNOWN_OPTION);
  cleanup(easy);
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// The options that name a protocol or a file take the product's own values
// only: HTTPS, the system's certificate folder and (test seams) the CA file
// $QOR_TEST_CA_FILE names. A file:// URL reads nothing, whether or not the
// caller set the protocols, and a foreign CA file is refused.
TEST(LibraryLoader, HandsOutASetoptHoldingProtocolsAndCertificatesToTheProductsOwn) {
  LibraryLoader lib(QOR_CURL_SONAME);
  CURL* (*init)() = nullptr;
  void (*cleanup)(CURL*) = nullptr;
  CURLcode (*setopt)(CURL*, CURLoption, ...) = nullptr;
  lib.get("curl_easy_init", init);
  lib.get("curl_easy_cleanup", cleanup);
  lib.get("curl_easy_setopt", setopt);
  ASSERT_TRUE(lib.failure().empty()) << lib.failure();
  // The transfer itself is started here with the library's own function,
  // which the loader does not hand out.
  void* loaded = ::dlopen(QOR_CURL_SONAME, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(loaded, nullptr);
  const auto perform = reinterpret_cast<CURLcode (*)(CURL*)>(::dlsym(loaded, "curl_easy_perform"));
  ASSERT_NE(perform, nullptr);

  test_support::TempDir dir;
  const std::string secret = (dir.path() / "secret.txt").string();
  std::ofstream(secret) << "private";
  const std::string foreign_ca = (dir.path() / "foreign-ca.pem").string();
  std::ofstream(foreign_ca) << "-----BEGIN CERTIFICATE-----\n";

  CURL* easy = init();
  ASSERT_NE(easy, nullptr);
  struct Case {
    CURLoption option;
    std::string value;
    CURLcode want;
  };
  const Case cases[] = {
      {CURLOPT_PROTOCOLS_STR, "https", CURLE_OK},
      {CURLOPT_PROTOCOLS_STR, "file", CURLE_BAD_FUNCTION_ARGUMENT},
      {CURLOPT_PROTOCOLS_STR, "https,file", CURLE_BAD_FUNCTION_ARGUMENT},
      {CURLOPT_PROTOCOLS_STR, "all", CURLE_BAD_FUNCTION_ARGUMENT},
      {CURLOPT_REDIR_PROTOCOLS_STR, "https", CURLE_OK},
      {CURLOPT_REDIR_PROTOCOLS_STR, "http,https", CURLE_BAD_FUNCTION_ARGUMENT},
      {CURLOPT_CAPATH, "/etc/ssl/certs", CURLE_OK},
      {CURLOPT_CAPATH, dir.path().string(), CURLE_BAD_FUNCTION_ARGUMENT},
      {CURLOPT_CAINFO, foreign_ca, CURLE_BAD_FUNCTION_ARGUMENT},
  };
  ::unsetenv("QOR_TEST_CA_FILE");
  for (const Case& c : cases) EXPECT_EQ(setopt(easy, c.option, c.value.c_str()), c.want) << c.option << " " << c.value;
  // The test seams' CA file is the one other CA file taken, and only while it is named.
  const std::string test_ca = (dir.path() / "test-ca.pem").string();
  ::setenv("QOR_TEST_CA_FILE", test_ca.c_str(), 1);
  EXPECT_EQ(setopt(easy, CURLOPT_CAINFO, test_ca.c_str()), CURLE_OK);
  EXPECT_EQ(setopt(easy, CURLOPT_CAINFO, foreign_ca.c_str()), CURLE_BAD_FUNCTION_ARGUMENT);
  ::unsetenv("QOR_TEST_CA_FILE");
  EXPECT_EQ(setopt(easy, CURLOPT_CAINFO, test_ca.c_str()), CURLE_BAD_FUNCTION_ARGUMENT);
  cleanup(easy);

  // A file:// URL on a handle whose caller set no protocols: refused when the transfer starts.
  easy = init();
  ASSERT_NE(easy, nullptr);
  std::string body;
  EXPECT_EQ(setopt(easy, CURLOPT_URL, ("file://" + secret).c_str()), CURLE_OK);
  EXPECT_EQ(setopt(easy, CURLOPT_WRITEFUNCTION, &collect), CURLE_OK);
  EXPECT_EQ(setopt(easy, CURLOPT_WRITEDATA, &body), CURLE_OK);
  EXPECT_EQ(perform(easy), CURLE_UNSUPPORTED_PROTOCOL);
  EXPECT_EQ(body, "");
  cleanup(easy);
  ::dlclose(loaded);
}

// The crypto library never reads the configuration file $OPENSSL_CONF
// names (such a file can load a module by path): here one whose default
// properties no provider has, which fails every digest when it is read.
// In a fresh process (the test binary started again for this test alone),
// so that the variable is set before the library's first use.
// The child half of the test below: it runs only in a fresh copy of this
// test binary, so libcrypto is initialised here for the first time, with
// OPENSSL_CONF naming a file that would break every digest if it were read.
TEST(LibraryLoader, CryptoLibraryReadsNoConfigurationFileInAFreshProcess) {
  if (std::getenv("QOR_TEST_CRYPTO_CHILD") == nullptr) GTEST_SKIP() << "started by CryptoLibraryReadsNoConfigurationFile";
  const auto& crypto = crypto::crypto_library();
  if (!crypto.failure.empty()) std::_Exit(2);
  EVP_MD_CTX* ctx = crypto.EVP_MD_CTX_new();
  const int started = crypto.EVP_DigestInit_ex(ctx, crypto.EVP_sha256(), nullptr);
  crypto.EVP_MD_CTX_free(ctx);
  std::_Exit(started == 1 ? 0 : 1);
}

// A fresh process (this binary again, running only the child half above),
// not a fork: this process may have initialised libcrypto already.
// GoogleTest's death tests are not used: they capture standard error in a
// file in /tmp whatever TMPDIR says.
TEST(LibraryLoader, CryptoLibraryReadsNoConfigurationFile) {
  test_support::TempDir dir;
  const std::string conf = dir.file("openssl.cnf");
  std::ofstream(conf) << "openssl_conf = init\n[init]\nalg_section = algorithms\n"
                         "[algorithms]\ndefault_properties = \"provider=no-such-provider\"\n";
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    ::setenv("OPENSSL_CONF", conf.c_str(), 1);
    ::setenv("QOR_TEST_CRYPTO_CHILD", "1", 1);
    const int quiet = ::open("/dev/null", O_WRONLY);
    if (quiet >= 0) ::dup2(quiet, STDOUT_FILENO);
    ::execl("/proc/self/exe", "/proc/self/exe",
            "--gtest_filter=LibraryLoader.CryptoLibraryReadsNoConfigurationFileInAFreshProcess", nullptr);
    std::_Exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: the library did not load; 1: the configuration file was read";
}

}  // namespace
}  // namespace qor::support::lazy_library_test
