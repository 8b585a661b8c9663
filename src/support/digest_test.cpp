#include "support/digest.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fs/beneath_root.h"
#include "tests/support/temp_dir.h"

namespace qor::support::digest_test {
namespace {

using test_support::TempDir;

std::string pattern_bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 3) % 256);
  return s;
}

TEST(Digest, KnownVectors) {
  struct Case {
    std::string in, sha256, sha1, md5;
  };
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "da39a3ee5e6b4b0d3255bfef95601890afd80709", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "a9993e364706816aba3e25717850c26c9cd0d89d", "900150983cd24fb0d6963f7d28e17f72"},
      {"{}", "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a",
       "bf21a9e8fbc5a3846fb05b4fa0859e0917b2202f", "99914b932bd37a50b983c5e7c90ae93b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256_hex(c.in), c.sha256) << c.in;
    EXPECT_EQ(sha256_prefixed(c.in), "sha256:" + c.sha256) << c.in;
    EXPECT_EQ(sha1_hex(c.in), c.sha1) << c.in;
    EXPECT_EQ(md5_hex(c.in), c.md5) << c.in;
  }
  // Embedded NUL bytes are data, not terminators.
  EXPECT_NE(sha256_hex(std::string_view("a\0b", 3)), sha256_hex("a"));
}

TEST(Hasher, PiecesEqualOneShotAndHasherIsReusable) {
  const std::string data = pattern_bytes(100'003);
  Hasher h;
  h.update(data.substr(0, 1));
  h.update(std::string_view());
  h.update(data.substr(1, 65'535));
  h.update(data.data() + 65'536, data.size() - 65'536);
  EXPECT_EQ(h.finish_hex(), sha256_hex(data));
  // A finished hasher starts again from nothing.
  h.update("abc");
  EXPECT_EQ(h.finish_hex(), sha256_hex("abc"));
  EXPECT_EQ(h.finish_bytes().size(), 32u);

  Hasher md5(DigestAlgorithm::md5);
  md5.update("a");
  md5.update("bc");
  EXPECT_EQ(md5.finish_hex(), md5_hex("abc"));
}

TEST(FileDigest, StreamsAcrossBlocksAndReportsErrors) {
  test_support::TempDir dir;
  // Larger than three read blocks and not a multiple of the block size.
  const auto big = dir.write("big.bin", pattern_bytes(200'003));
  EXPECT_EQ(sha256_file_hex(big).value(),
            "aaa1137a572394ab285096ae86aa5e48fac554adfe277fe868729e38f469329d");
  EXPECT_EQ(sha256_file_prefixed(big).value(),
            "sha256:aaa1137a572394ab285096ae86aa5e48fac554adfe277fe868729e38f469329d");
  EXPECT_EQ(file_digest_hex(dir.write("empty", ""), DigestAlgorithm::sha1).value(),
            "da39a3ee5e6b4b0d3255bfef95601890afd80709");

  const auto missing = sha256_file_hex(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().error_number, ENOENT);
  EXPECT_EQ(missing.error().message,
            "open " + (dir / "missing").string() + ": No such file or directory");

  // A folder opens but cannot be read.
  const auto folder = sha256_file_prefixed(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().error_number, EISDIR);
  EXPECT_TRUE(folder.error().message.starts_with("read ")) << folder.error().message;

  // A FIFO or a device is refused at once, never waited on or read without end.
  const auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::filesystem::path& special : {fifo, std::filesystem::path("/dev/zero")}) {
    const auto refused = sha256_file_hex(special);
    ASSERT_FALSE(refused) << special;
    EXPECT_EQ(refused.error().message, "open " + special.string() + ": not a regular file");
  }
}

// Within a tree, a file is reached below the opened folder: a link on the
// way or at the name is never followed, whatever lies beyond it.
TEST(FileDigest, BelowAnOpenedFolderNoLinkIsFollowed) {
  test_support::TempDir dir;
  dir.write("tree/in/a.bin", "abc");
  dir.write("outside/a.bin", "abc");
  std::filesystem::create_directory_symlink(dir / "outside", dir / "tree/via");
  std::filesystem::create_symlink(dir / "outside/a.bin", dir / "tree/in/link.bin");
  const auto tree = BeneathDir::open_root(RootName::named(dir / "tree"));
  ASSERT_TRUE(tree);
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(sha256_file_hex(*tree, "in/a.bin").value(), abc);
  EXPECT_EQ(sha256_file_prefixed(*tree, "in/a.bin").value(), "sha256:" + abc);
  for (const char* linked : {"via/a.bin", "in/link.bin"}) {
    const auto refused = sha256_file_hex(*tree, linked);
    ASSERT_FALSE(refused) << linked;
    EXPECT_EQ(refused.error().error_number, ELOOP) << linked;
  }
  // A file the user names is read as named.
  EXPECT_EQ(sha256_file_hex(RootName::named(dir / "outside/a.bin")).value(), abc);
}

}  // namespace
}  // namespace qor::support
