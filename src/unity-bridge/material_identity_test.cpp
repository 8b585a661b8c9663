/*
 * Checks slug making, identity coining and the refusals against real folders and a real identities
 * document in a temporary directory. A local wrapper opens the document's folder and the source
 * folder from plain paths, then calls the function under test. The tests read the written document
 * back and parse it, so they check both the returned identity and what was stored. One test
 * resolves from many threads at once to show that no entry is lost.
 */
#include "unity-bridge/material_identity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "support/digest.h"
#include "support/text.h"
#include "unity-bridge/bridge_test_util.h"

namespace qor::bridge::material_identity_test {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using test_support::read_file;

// The identity of the folder `source` in the document at `doc`, both opened
// as the tests name them (the document's folder made when missing).
std::expected<LocalPackageIdentity, IoError> resolve_local_package_identity(const fs::path& doc, const fs::path& source,
                                                                            std::string_view name) {
  // The document path is split in two: its parent is opened as a folder, and its last component is
  // passed on as a bare name.
  const support::BeneathDir folder = testing::open_test_root(doc.parent_path());
  auto opened = support::BeneathDir::open_root(testing::root_named(source));
  if (!opened) return std::unexpected(orchestrator::io_error_from(opened.error()));
  // The bridge:: qualifier reaches the function under test; the wrapper has the same name and
  // hides it here.
  return bridge::resolve_local_package_identity(folder, doc.filename().string(), *opened, name);
}

TEST(PackageIdSlug, Table) {
  // Two rows need tracing. Thirty-one "a" and " b" would give 31 letters and a "-" as the 32nd
  // character; the cut falls there and the trailing "-" is dropped. "İ" lowers to "i" plus a
  // combining dot, and the dot turns into the "-" of "i-x".
  const std::pair<std::string, std::string> cases[] = {
      {"  My Cool--Avatar!! ", "my-cool-avatar"},
      {"Outfit", "outfit"},
      {"ab", "asset"},
      {"日本語の衣装", "asset"},
      {std::string(40, 'A'), std::string(32, 'a')},
      {std::string(31, 'a') + " b" + std::string(5, 'c'), std::string(31, 'a')},
      {"Ärger 2", "rger-2"},
      {"İx", "i-x"},
      {"--x--y--", "x-y"},
  };
  for (const auto& [name, slug] : cases) EXPECT_EQ(package_id_slug(name), slug) << name;
}

TEST(LocalPackageIdentity, CoinsAndKeepsIdentities) {
  TempDir dir;
  const fs::path doc = dir / "data/identities.json";
  for (const char* f : {"one", "two", "three", "Case"}) fs::create_directories(dir / "src" / f);

  auto first = resolve_local_package_identity(doc, dir / "src/one", "Outfit");
  ASSERT_TRUE(first) << first.error().message;
  // The expected key hashes the path as it is spelled here, so this holds only while the temporary
  // directory's path is already canonical.
  const std::string key = support::sha256_prefixed(support::to_ascii_lowercase((dir / "src/one").string()));
  EXPECT_EQ(first->source_key, key);
  // The key starts with "sha256:", seven characters, so substr(7, 12) takes the first twelve hex
  // digits.
  EXPECT_EQ(first->package_id, "com.nw-d.qor.local.outfit." + key.substr(7, 12));
  EXPECT_EQ(first->display_name, "Outfit");
  auto parsed = parse_identity_document(read_file(doc));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->schema_version, "0.1");
  EXPECT_EQ(parsed->identities.size(), 1u);

  // The blanks around the name are trimmed before names are compared, so this collides with the
  // first "Outfit" and gets "(2)".
  auto second = resolve_local_package_identity(doc, dir / "src/two", " Outfit ");
  auto third = resolve_local_package_identity(doc, dir / "src/three", "Outfit");
  ASSERT_TRUE(second && third);
  EXPECT_EQ(second->display_name, "Outfit (2)");
  EXPECT_EQ(third->display_name, "Outfit (3)");
  EXPECT_TRUE(third->package_id.starts_with("com.nw-d.qor.local.outfit."));

  // A known folder: the stored identity, whatever name is given, through a
  // trailing "/" or a link; the file is not rewritten.
  const std::string before = read_file(doc);
  // Equal content alone would not show that nothing was written, since a rewrite could produce the
  // same bytes; the time shows it.
  const auto mtime = fs::last_write_time(doc);
  fs::create_directory_symlink(dir / "src/one", dir / "alias");
  for (const fs::path& same : {dir / "src/one/", dir / "alias", dir / "src/two/../one"}) {
    auto again = resolve_local_package_identity(doc, same, "Another Name");
    ASSERT_TRUE(again) << same;
    EXPECT_EQ(*again, *first) << same;
  }
  EXPECT_EQ(read_file(doc), before);
  EXPECT_EQ(fs::last_write_time(doc), mtime);

  parsed = parse_identity_document(read_file(doc));
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->identities.size(), 3u);
  // Strictly rising keys prove both the sorted order and that no key is stored twice.
  for (std::size_t i = 1; i < parsed->identities.size(); ++i)
    EXPECT_LT(parsed->identities[i - 1].source_key, parsed->identities[i].source_key);
  EXPECT_EQ(read_file(doc).back(), '\n');
  EXPECT_FALSE(fs::exists(dir / "data/identities.tmp"));

  // The name has two characters, below the minimum of three, so the id takes the slug "asset".
  auto plain = resolve_local_package_identity(doc, dir / "src/Case", "ab");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->package_id.starts_with("com.nw-d.qor.local.asset."));
}

TEST(LocalPackageIdentity, Refusals) {
  TempDir dir;
  fs::create_directories(dir / "src");
  dir.write("file.txt", "x");
  dir.write("v2/identities.json", R"({"schemaVersion":"0.2","identities":[]})");
  // This document lacks the version as well, yet the missing field is what must be reported; the
  // last row shows that a missing version is accepted.
  dir.write("noid/identities.json", R"({"identities":[{"sourceKey":"k","displayName":"d"}]})");
  dir.write("dup/identities.json", R"({"identities":[],"identities":[]})");
  dir.write("noversion/identities.json", R"({"identities":[]})");
  struct Case {
    fs::path doc;
    fs::path source;
    std::string name;
    std::string expected;  // "ok" or the message start
    IoErrorKind kind = IoErrorKind::invalid_input;
  } cases[] = {
      {dir / "d/identities.json", dir / "src", "   ", "empty display name"},

      {dir / "v2/identities.json", dir / "src", "x", "unknown identity version", IoErrorKind::invalid_data},
      {dir / "noid/identities.json", dir / "src", "x", "missing field `packageId`", IoErrorKind::invalid_data},
      {dir / "dup/identities.json", dir / "src", "x", "duplicate field `identities`", IoErrorKind::invalid_data},
      {dir / "noversion/identities.json", dir / "src", "x", "ok"},
  };
  for (const Case& c : cases) {
    auto r = resolve_local_package_identity(c.doc, c.source, c.name);
    if (c.expected == "ok") {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a result that holds a value.
      EXPECT_TRUE(r) << r.error().message;
      continue;
    }
    ASSERT_FALSE(r) << c.expected;
    EXPECT_TRUE(r.error().message.starts_with(c.expected)) << r.error().message;
    EXPECT_EQ(r.error().kind, c.kind) << c.expected;
  }
  // The blank name must be refused before anything is written.
  EXPECT_FALSE(fs::exists(dir / "d/identities.json"));
}

TEST(LocalPackageIdentity, OverlappingResolutionsLoseNoEntry) {
  TempDir dir;
  constexpr int folders = 24;
  for (int i = 0; i < folders; ++i) fs::create_directories(dir / ("src/f" + std::to_string(i)));
  const fs::path doc = dir / "identities.json";
  std::vector<std::thread> threads;
  std::vector<char> ok(folders, 0);  // one byte each: threads write their own
  for (int i = 0; i < folders; ++i) {
    // The index is captured by value because the loop changes it while threads run; the rest is
    // shared by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      ok[i] = resolve_local_package_identity(doc, dir / ("src/f" + std::to_string(i)), "Same").has_value();
    });
  }
  for (auto& t : threads) t.join();
  auto parsed = parse_identity_document(read_file(doc));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->identities.size(), static_cast<std::size_t>(folders));
  std::vector<std::string> names;
  for (const auto& e : parsed->identities) names.push_back(e.display_name);
  std::sort(names.begin(), names.end());
  // All sources ask for the name "Same", so every stored name must have been made distinct; unique
  // finds only adjacent repeats, hence the sort before it.
  EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
  for (int i = 0; i < folders; ++i) EXPECT_TRUE(ok[i] != 0) << i;
}

}  // namespace
}  // namespace qor::bridge::material_identity_test
