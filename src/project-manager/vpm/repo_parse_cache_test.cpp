#include "project-manager/vpm/repo_parse_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/temp_dir.h"

namespace qor::pm::vpm::repo_parse_cache_test {
namespace {

std::string listing_with_version(std::string_view version) {
  return R"({"id":"com.example.repo","packages":{"com.example.a":{"versions":{")" + std::string(version) +
         R"(":{"name":"com.example.a","version":")" + std::string(version) + R"("}}}}})";
}

std::string only_version(const RepoFile& file) {
  const auto& packages = file.packages->packages;
  if (packages.size() != 1 || packages[0].versions.size() != 1) return "";
  return packages[0].versions[0].version_text;
}

// A kept document must never hide new bytes: a rewrite of the same size
// with the modification time put back, and a replacement by rename, are
// both read afresh.
TEST(RepoParseCache, ChangedBytesAreReadAgain) {
  forget_parsed_repo_files();
  test_support::TempDir dir;
  const auto path = dir.write("Repos/r.json", listing_with_version("1.0.0"));
  auto first = read_repo_cache_file(path);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(only_version(*first), "1.0.0");
  auto again = read_repo_cache_file(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->packages, first->packages);  // the same packages, not read again
  EXPECT_EQ(again->id, "com.example.repo");

  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  test_support::write_file(path, listing_with_version("2.0.0"));  // same length
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  auto rewritten = read_repo_cache_file(path);
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(only_version(*rewritten), "2.0.0");

  const auto replacement = dir.write("Repos/r.json.new", listing_with_version("3.0.0"));
  std::filesystem::rename(replacement, path);
  auto replaced = read_repo_cache_file(path);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(only_version(*replaced), "3.0.0");
}

// Failures read as before, and a file that went bad is not answered from
// what was kept of it.
TEST(RepoParseCache, FailuresNameTheFile) {
  forget_parsed_repo_files();
  test_support::TempDir dir;
  const auto path = dir / "missing.json";
  auto missing = read_repo_cache_file(path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), path.string() + ": No such file or directory");

  test_support::write_file(path, listing_with_version("1.0.0"));
  ASSERT_TRUE(read_repo_cache_file(path));
  test_support::write_file(path, "{\"packages\": 5}");
  auto broken = read_repo_cache_file(path);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with(path.string() + ": ")) << broken.error();
  std::filesystem::remove(path);
  EXPECT_FALSE(read_repo_cache_file(path));
}

}  // namespace
}  // namespace qor::pm::vpm::repo_parse_cache_test
