/*
 * Checks both documents at two levels: as text, where reading and writing must reproduce stored
 * samples byte for byte and faults must give exact messages, and as files, where an unusable cache
 * must load as none. Fault tables pair an input with the full message and its position, so a
 * change in the order of checks shows up as well as a change in wording. The file cases use real
 * links, folders and a FIFO in a temporary folder.
 */
#include "orchestrator/production_docs/snapshot_manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "orchestrator/production_docs/golden_test_util.h"
#include "tests/support/temp_dir.h"

namespace qor::orchestrator::snapshot_manifest_test {
namespace {

using golden::Case;
using golden::fixture;
using golden::outcome;

TEST(SnapshotManifest, GoldenRoundTripKeepsEveryByte) {
  const std::string text = fixture("snapshot-manifest.json");
  auto manifest = read_snapshot_manifest(text);
  ASSERT_TRUE(manifest) << manifest.error().message;
  EXPECT_EQ(manifest->schema_version, 2);
  // This is 2^64 - 1, the largest size the field can hold; a detour through a double would round
  // it.
  EXPECT_EQ(manifest->entries.at(0).size, 18446744073709551615ULL);
  EXPECT_TRUE(manifest->verified);
  // Byte equality also pins the indent, the key order and the absence of a final newline.
  EXPECT_EQ(write_snapshot_manifest(*manifest), text);
}

// The array form lists the fields in declaration order, for the manifest and for its entries. The
// object form has unknown keys at both levels and gives `size` before `path`, yet both must decode
// to equal manifests. White space after the closing bracket is accepted.
TEST(SnapshotManifest, ReadsTheArrayFormAndDropsUnknownKeys) {
  auto from_array = read_snapshot_manifest(R"([2,"s","p",["Assets"],[["Assets/a",1]],false] )");
  ASSERT_TRUE(from_array) << from_array.error().message;
  auto from_object = read_snapshot_manifest(
      R"({"extra":{"a":[1,[2]]},"schemaVersion":2,"snapshotId":"s","projectIdentity":"p",)"
      R"("scopes":["Assets"],"entries":[{"size":1,"path":"Assets/a","x":null}],"verified":false})"
      "\n\t");
  ASSERT_TRUE(from_object) << from_object.error().message;
  EXPECT_EQ(*from_array, *from_object);
  EXPECT_FALSE(from_array->verified);  // the restore, not the reader, refuses it

  // Empty lists satisfy the required keys; only leaving a key out is a fault.
  auto empty = read_snapshot_manifest(
      R"({"schemaVersion":2,"snapshotId":"s","projectIdentity":"p","scopes":[],"entries":[],"verified":true})");
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_TRUE(empty->scopes.empty());
}

// Columns count from 1 and point at the last character read: in `[256,` the number ends at column
// 4, and a missing field is noticed at the closing brace. `2.0` is refused although it equals 2,
// and 256 is one more than a u8 holds. The repeated `snapshotId` is reported at its second key,
// before the missing fields are.
TEST(SnapshotManifest, RefusesFaultsWithExactMessages) {
  const Case cases[] = {
      {R"({"schemaVersion":2,"snapshotId":"s","projectIdentity":"p","scopes":[],"entries":[]})",
       "missing field `verified` at line 1 column 83"},
      {R"({"schemaVersion":2,"snapshotId":"s","projectIdentity":"p","scopes":[],"entries":[],"verified":null})",
       "invalid type: null, expected a boolean at line 1 column 98"},
      {R"([2.0,"s","p",[],[],true])", "invalid type: floating point `2.0`, expected u8 at line 1 column 4"},
      {R"([-1,"s","p",[],[],true])", "invalid value: integer `-1`, expected u8 at line 1 column 3"},
      {R"([256,"s","p",[],[],true])", "invalid value: integer `256`, expected u8 at line 1 column 4"},
      {R"(["2","s","p",[],[],true])", "invalid type: string \"2\", expected u8 at line 1 column 4"},
      {R"([2,"s","p",[],[["a",-1]],true])", "invalid value: integer `-1`, expected u64 at line 1 column 22"},
      {R"([2,"s","p",[],[["a",1.5]],true])", "invalid type: floating point `1.5`, expected u64 at line 1 column 23"},
      {R"({"snapshotId":"a","snapshotId":"b"})", "duplicate field `snapshotId` at line 1 column 30"},
      {R"([2,"s","p",[],[]])",
       "invalid length 5, expected struct SnapshotManifestV1 with 6 elements at line 1 column 17"},
      {R"([2,"s","p",[],[],true] {})", "trailing characters at line 1 column 24"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(read_snapshot_manifest(c.text)), c.expected) << c.text;
  }
}

TEST(FingerprintCache, GoldenRoundTripKeepsEveryByte) {
  const std::string text = fixture("fingerprint-cache.json");
  auto cache = read_fingerprint_cache(text);
  ASSERT_TRUE(cache) << cache.error().message;
  // The largest u32, far above the 999,999,999 nanoseconds of a second, is read and written back
  // unchanged.
  EXPECT_EQ(cache->files.at("Assets/A.mat").modified_nanos, 4294967295U);
  auto written = write_fingerprint_cache(*cache);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, text);
}

// Paths are keys of a map and not fields of a record, so a repeat replaces the entry and is no
// "duplicate field" fault. The later "b" replaces all four values, not just some, and may use the
// object form where the first used the array form.
TEST(FingerprintCache, RepeatedPathKeepsTheLaterEntryAndPathsComeOutSorted) {
  auto cache = read_fingerprint_cache(
      R"({"version":2,"files":{"b":[1,2,3,"x"],"a":[0,0,0,""],"b":{"size":9,"modifiedSecs":8,"modifiedNanos":7,"sha256":"y"}}})");
  ASSERT_TRUE(cache) << cache.error().message;
  ASSERT_EQ(cache->files.size(), 2U);
  EXPECT_EQ(cache->files.at("b"), (FingerprintCacheEntry{9, 8, 7, "y"}));
  // "b" stands first in the text, but the map iterates in byte order.
  EXPECT_EQ(cache->files.begin()->first, "a");

  auto empty = read_fingerprint_cache(R"({"version":2,"files":{}})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->files.empty());
}

// 4294967296 is 2^32, one more than `modifiedNanos` can hold. The faults inside an entry show that
// the position refers to the whole text, not to the start of that entry.
TEST(FingerprintCache, RefusesFaultsWithExactMessages) {
  const Case cases[] = {
      {R"({"version":2})", "missing field `files` at line 1 column 13"},
      {R"({"version":2,"files":{"a":[1,2,4294967296,"x"]}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 41"},
      {R"({"version":2,"files":{"a":[1,2,3]}})",
       "invalid length 3, expected struct FingerprintCacheEntry with 4 elements at line 1 column 33"},
      {R"({"version":2,"files":null})", "invalid type: null, expected a map at line 1 column 25"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(read_fingerprint_cache(c.text)), c.expected) << c.text;
  }
}

TEST(FingerprintCache, TooLargeTextIsNotWritten) {
  FingerprintCacheDocument cache;
  // 20,000 entries under 900-byte paths pass 16 MiB.
  const std::string folder = "Assets/" + std::string(893, 'd');
  // The number at the end keeps the keys distinct. The folder part alone adds up to 20,000 x 900 =
  // 18,000,000 bytes, against a limit of 16,777,216.
  for (int i = 0; i < 20'000; ++i) cache.files[folder + std::to_string(i)] = {1, 2, 3, std::string(64, 'a')};
  EXPECT_FALSE(write_fingerprint_cache(cache));
}

// Each file has one reason to be refused, and "good.json" shows that the same folder handle and a
// sound file do load.
TEST(FingerprintCache, UnusableFilesLoadAsNoCache) {
  const test_support::TempDir tmp;
  const std::string dir = tmp.path().string();
  auto put = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir + "/" + name, std::ios::binary) << text;
  };
  put("good.json", fixture("fingerprint-cache.json"));
  // Well formed, so only the version check can turn it away.
  put("v3.json", R"({"version":3,"files":{"a":[1,2,3,"x"]}})");
  put("bad.json", R"({"version":2,"files":)");
  // Points at the good file, so following the link would give a usable cache and fail the test.
  ASSERT_EQ(::symlink("good.json", (dir + "/link.json").c_str()), 0);
  ASSERT_EQ(::mkdir((dir + "/folder.json").c_str(), 0700), 0);
  // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo((dir + "/fifo.json").c_str(), 0600), 0);

  const auto folder = support::BeneathDir::open_root(support::RootName::named(dir)).value();
  EXPECT_EQ(load_fingerprint_cache_file(folder, "good.json").value().files.size(), 2U);
  for (const char* name : {"v3.json", "bad.json", "link.json", "folder.json", "fifo.json", "missing.json"}) {
    EXPECT_EQ(load_fingerprint_cache_file(folder, name), std::nullopt) << name;
  }
  // A valid cache padded past the limit with white space is not used.
  put("big.json", fixture("fingerprint-cache.json") + std::string(kFingerprintCacheMaxBytes, ' '));
  // The parser accepts trailing white space, so only the size limit can refuse this file: it is
  // over by exactly the length of the sample text.
  EXPECT_EQ(load_fingerprint_cache_file(folder, "big.json"), std::nullopt);
}

}  // namespace
}  // namespace qor::orchestrator
