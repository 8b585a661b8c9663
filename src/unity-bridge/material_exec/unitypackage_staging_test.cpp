#include "unity-bridge/material_exec/unitypackage_staging.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <utility>

#include "support/digest.h"
#include "support/expansion_bound.h"
#include "unity-bridge/material_intake.h"
#include "unity-bridge/bridge_test_util.h"
#include "unity-bridge/material_exec/unitypackage_paths.h"

namespace qor::bridge::unitypackage_staging_test {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::TarEntry;
using testing::tree;

using Paths = std::vector<std::string>;

std::string line(std::string_view content, std::string_view path) {
  return "sha256:" + support::sha256_hex(content) + "  " + std::string(path) + "\n";
}

TEST(UnitypackageStaging, OneAssetLayoutAndManifest) {
  test_support::TempDir dir;
  const fs::path archive = dir / "a.unitypackage";
  testing::write_unitypackage(archive, {{"g1/", "", true},
                                        {"g1/pathname", "Assets/A.txt"},
                                        {"g1/asset", "abc"},
                                        {"g1/asset.meta", "guid: g1\n"}});
  auto r = testing::import_package_at(archive, dir / "out/imports/x");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, Paths{"Assets/A.txt"});
  EXPECT_EQ(tree(dir / "out/imports/x"), (Paths{"g1/", "g1/asset", "g1/asset.meta", "g1/pathname", "manifest.sha256"}));
  EXPECT_EQ(read_file(dir / "out/imports/x/manifest.sha256"),
            line("Assets/A.txt", "g1/pathname") +
                "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad  g1/asset\n" +
                line("guid: g1\n", "g1/asset.meta"));
  EXPECT_EQ(read_file(dir / "out/imports/x/g1/asset.meta"), "guid: g1\n");
}

// Entries of a megabyte or more are hashed on a helper thread while written:
// their manifest lines and files are those of the data, beside small ones.
TEST(UnitypackageStaging, LargeEntriesManifestAndData) {
  test_support::TempDir dir;
  const fs::path archive = dir / "a.unitypackage";
  std::string large((3u << 20) + 12345, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string exact(1u << 20, 'x');
  testing::write_unitypackage(archive, {{"g1/pathname", "Assets/Big.png"},
                                        {"g1/asset", large},
                                        {"g2/pathname", "Assets/Exact.bin"},
                                        {"g2/asset", exact},
                                        {"g3/asset", "small"}});
  auto r = testing::import_package_at(archive, dir / "x");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(read_file(dir / "x/manifest.sha256"),
            line("Assets/Big.png", "g1/pathname") + line(large, "g1/asset") + line("Assets/Exact.bin", "g2/pathname") +
                line(exact, "g2/asset") + line("small", "g3/asset"));
  EXPECT_TRUE(read_file(dir / "x/g1/asset") == large);
  EXPECT_TRUE(read_file(dir / "x/g2/asset") == exact);
}

// An exception on the hashing thread (an allocation failure there) fails the
// import with its error instead of ending the program, with chunks of the
// entry still to come after it.
TEST(UnitypackageStaging, AnExceptionWhileHashingFailsTheImport) {
  test_support::TempDir dir;
  const fs::path archive = dir / "a.unitypackage";
  testing::write_unitypackage(archive, {{"g1/pathname", "Assets/Big.png"}, {"g1/asset", std::string(9u << 20, 'b')}});
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[] { throw std::bad_alloc(); }, "out of memory"},
      {[] { throw std::runtime_error("anything else"); }, "digest failed"},
  };
  for (const auto& [thrower, message] : cases) {
    staging_hash_hook_for_tests = thrower;
    auto r = testing::import_package_at(archive, dir / "x");
    staging_hash_hook_for_tests = nullptr;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, message);
    EXPECT_FALSE(fs::exists(dir / "x/manifest.sha256"));
  }
}

TEST(UnitypackageStaging, AssetPathsOfPathnameRecords) {
  const struct {
    const char* what;
    std::vector<TarEntry> entries;
    Paths expected;
  } rows[] = {
      {"other roots and letter cases are ignored",
       {{"a/pathname", "packages/x"}, {"b/pathname", "ProjectSettings/TagManager.asset"}, {"c/pathname", "assets/x"},
        {"d/pathname", "Assets"}, {"e/pathname", "Assets/ok.png"}},
       {"Assets/ok.png"}},
      {"empty and parent segments are left out, \".\" segments dropped as the editor drops them",
       {{"a/pathname", "Assets/../Secret.txt"}, {"b/pathname", "Assets//x.png"}, {"c/pathname", "Assets/./x.png"},
        {"d/pathname", "Assets/x/"}, {"e/pathname", "./Assets/y.png"}, {"f/pathname", "Assets/c:x"}},
       {"Assets/x.png", "Assets/y.png"}},
      {"trimmed, backslashes made slashes",
       {{"a/pathname", "Assets\\Models\\A.fbx\n"}, {"b/pathname", "\u3000 Assets/B.fbx\r\n\t"}},
       {"Assets/Models/A.fbx", "Assets/B.fbx"}},
      {"only names ending in /pathname are records",
       {{"pathname", "Assets/top.txt"}, {"g\\pathname", "Assets/slash.txt"}, {"g/pathname.txt", "Assets/no.txt"}},
       {"Assets/slash.txt"}},
      {"duplicates kept in archive order",
       {{"b/pathname", "Assets/Same.mat"}, {"a/pathname", "Assets/Same.mat"}},
       {"Assets/Same.mat", "Assets/Same.mat"}},
  };
  for (const auto& row : rows) {
    test_support::TempDir dir;
    testing::write_unitypackage(dir / "p.unitypackage", row.entries);
    auto r = testing::import_package_at(dir / "p.unitypackage", dir / "out");
    ASSERT_TRUE(r) << row.what << ": " << r.error().message;
    EXPECT_EQ(*r, row.expected) << row.what;
    // Ignored records are still unpacked and listed like every file.
    const std::string manifest = read_file(dir / "out/manifest.sha256");
    EXPECT_EQ(static_cast<std::size_t>(std::ranges::count(manifest, '\n')), row.entries.size()) << row.what;
  }
}

TEST(UnitypackageStaging, EntriesThatCouldLeaveTheFolderAreSkipped) {
  test_support::TempDir dir;
  testing::write_unitypackage(dir / "p.unitypackage", {{"../evil/asset", "e"},
                                                      {"/abs/asset", "e"},
                                                      {"C:/x/asset", "e"},
                                                      {"c:x", "e"},
                                                      {"dir/a..b/asset", "e"},
                                                      {"..\\up\\asset", "e"},
                                                      {"./g2//asset", "kept"}});
  auto r = testing::import_package_at(dir / "p.unitypackage", dir / "out/stage");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(tree(dir / "out"), (Paths{"stage/", "stage/g2/", "stage/g2/asset", "stage/manifest.sha256"}));
  // Listed under the key the editor forms from the folders it walks.
  EXPECT_EQ(read_file(dir / "out/stage/manifest.sha256"), line("kept", "g2/asset"));
  EXPECT_FALSE(fs::exists(dir / "evil"));
}

TEST(UnitypackageStaging, PackagesBoundaryRefusesBeforeWriting) {
  test_support::TempDir dir;
  testing::write_unitypackage(dir / "p.unitypackage", {{"g0/asset", "first"},
                                                      {"g0/pathname", "Assets/A.cs"},
                                                      {"g1/pathname", " Packages\\com.example.tool/Runtime/A.cs\n"}});
  auto r = testing::import_package_at(dir / "p.unitypackage", dir / "out");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::invalid_data);
  EXPECT_EQ(r.error().message,
            "archive entry targets Packages/ (VPM channel boundary): Packages/com.example.tool/Runtime/A.cs");
  EXPECT_FALSE(fs::exists(dir / "out"));
}

// A text the editor would read as another path than staging does refuses
// the archive before anything is written: a byte-order mark (which the
// editor's text reader once dropped, so a "Packages/" path passed staging's
// boundary check), or any control character.
TEST(UnitypackageStaging, PathnameTextsTheEditorWouldReadOtherwiseRefuse) {
  for (const std::string& text : {std::string("\xEF\xBB\xBFPackages/com.nw-d.qor/Editor/Bridge/BridgeEntryPoint.cs"),
                                 std::string("Assets/\xEF\xBB\xBFx.png"), std::string("Assets/a\x01.png"),
                                 std::string("Assets/a\x7F.png"), std::string("Assets/a\xC2\x85" "b.png"),
                                 std::string("Assets/a\tb.png")}) {
    test_support::TempDir dir;
    testing::write_unitypackage(dir / "p.unitypackage", {{"g0/asset", "first"}, {"g0/pathname", text}});
    auto r = testing::import_package_at(dir / "p.unitypackage", dir / "out");
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind, IoErrorKind::invalid_data);
    EXPECT_EQ(r.error().message, std::string(PATHNAME_TEXT_MESSAGE) + "g0/pathname");
    EXPECT_FALSE(fs::exists(dir / "out")) << text;
  }
}

TEST(UnitypackageStaging, ManifestOfAnArchiveWithoutFiles) {
  test_support::TempDir dir;
  testing::write_unitypackage(dir / "p.unitypackage", {{"g1/", "", true}, {"g1/sub/", "", true}});
  auto r = testing::import_package_at(dir / "p.unitypackage", dir / "out");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(read_file(dir / "out/manifest.sha256"), "\n");
  EXPECT_TRUE(fs::is_directory(dir / "out/g1/sub"));
}

TEST(UnitypackageStaging, OverwritesAnEarlierImport) {
  test_support::TempDir dir;
  fs::create_directories(dir / "out/g1");
  dir.write("out/g1/asset", "an older and longer payload");
  dir.write("out/manifest.sha256", "old manifest that is longer than the new one\n\n\n\n\n\n\n\n\n\n\n\n");
  testing::write_unitypackage(dir / "p.unitypackage", {{"g1/asset", "new"}});
  ASSERT_TRUE(testing::import_package_at(dir / "p.unitypackage", dir / "out"));
  EXPECT_EQ(read_file(dir / "out/g1/asset"), "new");
  EXPECT_EQ(read_file(dir / "out/manifest.sha256"), line("new", "g1/asset"));
}

// A tar number field: octal digits and a NUL, or base-256 (a leading 0x80
// byte, then big-endian) when the value needs more digits than fit.
void tar_number(char* field, std::size_t width, std::uint64_t value) {
  if (value < (std::uint64_t{1} << (3 * (width - 1)))) {
    field[width - 1] = '\0';
    for (std::size_t i = width - 1; i-- > 0; value >>= 3) field[i] = static_cast<char>('0' + (value & 7));
    return;
  }
  std::memset(field, 0, width);
  field[0] = static_cast<char>(0x80);
  for (std::size_t i = width; i-- > 1; value >>= 8) field[i] = static_cast<char>(value & 0xFF);
}

// One tar header: `name`, type flag, declared data size; the old GNU magic.
std::string tar_header(std::string_view name, char type, std::uint64_t size,
                       const std::vector<std::pair<std::uint64_t, std::uint64_t>>& sparse_map = {},
                       std::uint64_t real_size = 0) {
  char header[512] = {};
  std::memcpy(header, name.data(), std::min<std::size_t>(name.size(), 100));
  tar_number(header + 100, 8, 0644);
  tar_number(header + 108, 8, 0);
  tar_number(header + 116, 8, 0);
  tar_number(header + 124, 12, size);
  tar_number(header + 136, 12, 0);
  header[156] = type;
  std::memcpy(header + 257, "ustar  ", 8);  // the old GNU magic and version
  for (std::size_t i = 0; i < sparse_map.size(); ++i) {
    tar_number(header + 386 + 24 * i, 12, sparse_map[i].first);
    tar_number(header + 386 + 24 * i + 12, 12, sparse_map[i].second);
  }
  if (type == 'S') tar_number(header + 483, 12, real_size);
  std::memset(header + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : header) sum += c;
  tar_number(header + 148, 7, sum);
  return std::string(header, sizeof header);
}

// `tar` padded to whole blocks, closed by the two empty blocks, gzipped.
std::string gzip_tar(std::string tar) {
  tar.resize((tar.size() + 511) / 512 * 512 + 1024, '\0');
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string gz(deflateBound(&z, tar.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(tar.data());
  z.avail_in = static_cast<uInt>(tar.size());
  z.next_out = reinterpret_cast<Bytef*>(gz.data());
  z.avail_out = static_cast<uInt>(gz.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  gz.resize(z.total_out);
  deflateEnd(&z);
  return gz;
}

// A package holding one old-style GNU sparse entry "g1/asset": `stored`
// real bytes, placed by `map` (offset, length pairs, at most four) into a
// file of `real_size` bytes.
std::string old_gnu_sparse_package(std::uint64_t real_size, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& map,
                                   std::string_view stored) {
  return gzip_tar(tar_header("g1/asset", 'S', stored.size(), map, real_size) + std::string(stored));
}

// A sparse entry declares a file far larger than the bytes it stores; the
// reader would make up the rest as zeros. Refused at its header, before
// anything is written, whatever size it declares.
TEST(UnitypackageStaging, SparseEntriesAreRefused) {
  test_support::TempDir dir;
  constexpr std::uint64_t GiB = std::uint64_t{1} << 30;
  const std::string sparse = "archive entry is sparse, which a package never holds: g1/asset";
  const struct {
    const char* what;
    std::string archive;
    std::string message;  // its start
  } rows[] = {
      {"4 GiB declared, one real byte", old_gnu_sparse_package(4 * GiB, {{0, 1}}, "x"), sparse},
      {"64 GiB declared, one real byte at its end", old_gnu_sparse_package(64 * GiB, {{64 * GiB - 1, 1}}, "x"),
       sparse},
      // Without a map the header declares 4 GiB of data, past the bound of
      // so small an archive.
      {"4 GiB declared, no map", old_gnu_sparse_package(4 * GiB, {}, "x"), "archive of "},
  };
  EXPECT_LT(rows[0].archive.size(), 128u);  // the whole package is tiny
  for (const auto& row : rows) {
    dir.write("sparse.unitypackage", row.archive);
    auto r = testing::import_package_at(dir / "sparse.unitypackage", dir / "out");
    ASSERT_FALSE(r) << row.what;
    EXPECT_EQ(r.error().kind, IoErrorKind::invalid_data) << row.what;
    EXPECT_TRUE(r.error().message.starts_with(row.message)) << row.what << ": " << r.error().message;
    EXPECT_FALSE(fs::exists(dir / "out")) << row.what;
  }
}

// Records past their limits refuse the archive before anything is written.
TEST(UnitypackageStaging, OversizedRecordsAreRefused) {
  test_support::TempDir dir;
  // Refused at their headers: the meta record declares one byte past its
  // limit and holds a single one. The asset before it cannot be compressed,
  // so that the archive is large enough for its expansion bound to pass the
  // meta record's limit.
  std::string noise(700'000, '\0');
  std::uint32_t x = 1;
  for (char& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  dir.write("big-meta.unitypackage",
            gzip_tar(tar_header("g0/asset", '0', noise.size()) + noise + std::string(512 - noise.size() % 512, '\0') +
                     tar_header("g1/asset.meta", '0', STAGING_META_MAX_BYTES + 1) + " "));
  testing::write_unitypackage(dir / "big-pathname.unitypackage",
                              {{"g0/asset", "first"},
                               {"g1/pathname", "Assets/" + std::string(PATHNAME_RECORD_MAX_BYTES, 'a')}});
  const struct {
    const char* what;
    const char* archive;
    std::string message;
  } rows[] = {
      {"pathname record", "big-pathname.unitypackage", "pathname record longer than 4096 bytes: g1/pathname"},
      {"asset.meta record", "big-meta.unitypackage", "asset.meta record larger than 67108864 bytes: g1/asset.meta"},
  };
  for (const auto& row : rows) {
    auto r = testing::import_package_at(dir / row.archive, dir / "out");
    ASSERT_FALSE(r) << row.what;
    EXPECT_EQ(r.error().kind, IoErrorKind::invalid_data) << row.what;
    EXPECT_EQ(r.error().message, row.message) << row.what;
    EXPECT_FALSE(fs::exists(dir / "out")) << row.what;
  }
  // A pathname record at its limit is taken.
  testing::write_unitypackage(dir / "edge.unitypackage",
                              {{"g1/pathname", "Assets/" + std::string(PATHNAME_RECORD_MAX_BYTES - 7, 'a')}});
  auto r = testing::import_package_at(dir / "edge.unitypackage", dir / "out");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->size(), 1u);
}

// Archives that expand far past their own size: one large entry, and one
// entry name repeated (each copy overwrites the last on disk, but all of
// them are decompressed). Inspection and staging both refuse them before
// anything is written.
TEST(UnitypackageStaging, BombsAreRefusedBeforeWriting) {
  test_support::TempDir dir;
  const std::uint64_t past_floor = support::EXPANSION_RATIO_FLOOR + (std::uint64_t{6} << 20);
  std::string repeated;
  for (std::uint64_t written = 0; written < past_floor; written += 65536)
    repeated += tar_header("g1/asset", '0', 65536) + std::string(65536, '\0');
  const struct {
    const char* what;
    std::string bytes;
  } rows[] = {
      {"one large entry", gzip_tar(tar_header("g1/pathname", '0', 12) + std::string("Assets/A.txt").append(500, '\0') +
                                   tar_header("g1/asset", '0', past_floor) + std::string(past_floor, '\0'))},
      {"one entry repeated", gzip_tar(repeated)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_LT(row.bytes.size() * support::EXPANSION_RATIO, support::EXPANSION_RATIO_FLOOR);
    const fs::path source = dir / row.what;
    dir.write(std::string(row.what) + "/bomb.unitypackage", row.bytes);
    auto r = testing::import_package_at(source / "bomb.unitypackage", dir / "out");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoErrorKind::invalid_data);
    EXPECT_NE(r.error().message.find("expands past"), std::string::npos) << r.error().message;
    EXPECT_FALSE(fs::exists(dir / "out"));
    auto inspected = inspect_material_source(testing::root_named(source), "corr");
    ASSERT_FALSE(inspected);
    EXPECT_EQ(inspected.error().code, "qor.material.archive_invalid");
  }
}

// The extraction must fit on the destination's disk with the headroom left
// free; a disk that cannot be asked refuses as well.
TEST(UnitypackageStaging, ExtractionFitsTheDiskOrIsRefused) {
  test_support::TempDir dir;
  testing::write_unitypackage(dir / "p.unitypackage",
                              {{"g1/pathname", "Assets/A.txt"}, {"g1/asset", std::string(1000, 'a')}});
  const struct {
    const char* what;
    std::optional<std::uint64_t> free;
    bool fits;
  } rows[] = {
      {"plenty", std::uint64_t{1} << 40, true},
      {"headroom and little more", platform::DISK_HEADROOM_BYTES + 100, false},
      {"below the headroom", 1000, false},
      {"unknown", std::nullopt, false},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path out = dir / ("out" + std::to_string(n++)) / "imports" / "cmd";
    fs::path asked;
    auto r = testing::import_package_at(dir / "p.unitypackage", out, [&](const fs::path& p) {
      asked = p;
      return row.free;
    });
    EXPECT_EQ(asked, out);
    if (row.fits) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, std::vector<std::string>{"Assets/A.txt"});
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().error_number, ENOSPC);
      EXPECT_FALSE(fs::exists(out.parent_path().parent_path()));
    }
  }
}

// A link entry becomes a regular file holding the entry's data (none): no
// link is made, and nothing is written where the link points.
TEST(UnitypackageStaging, LinkEntriesBecomePlainFiles) {
  test_support::TempDir dir;
  testing::write_unitypackage(dir / "p.unitypackage", {{"g1/asset", "", false, (dir / "victim").string()},
                                                      {"g1/asset", "payload"},
                                                      {"g2/asset", "", false, "../g1/asset"}});
  auto r = testing::import_package_at(dir / "p.unitypackage", dir / "out");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(fs::is_symlink(dir / "out/g1/asset"));
  EXPECT_FALSE(fs::is_symlink(dir / "out/g2/asset"));
  EXPECT_EQ(read_file(dir / "out/g1/asset"), "payload");
  EXPECT_EQ(read_file(dir / "out/g2/asset"), "");
  EXPECT_FALSE(fs::exists(dir / "victim"));
  EXPECT_EQ(read_file(dir / "out/manifest.sha256"), line("", "g1/asset") + line("payload", "g1/asset") + line("", "g2/asset"));
}

TEST(UnitypackageStaging, UnreadableArchives) {
  test_support::TempDir dir;
  testing::write_unitypackage(dir / "good.unitypackage", {{"g1/pathname", "Assets/A.txt"}, {"g1/asset", "abc"}});
  const std::string good = read_file(dir / "good.unitypackage");
  dir.write("plain.txt", "this is not a package");
  dir.write("truncated.unitypackage", good.substr(0, good.size() / 2));
  testing::write_unitypackage(dir / "bad-utf8.unitypackage", {{"g1/pathname", "Assets/\xff.txt"}});

  const struct {
    const char* what;
    std::string file;
    IoErrorKind kind;
  } rows[] = {
      {"missing file", "missing.unitypackage", IoErrorKind::not_found},
      {"not gzip data", "plain.txt", IoErrorKind::invalid_data},
      {"cut in the middle", "truncated.unitypackage", IoErrorKind::invalid_data},
      {"pathname record that is not UTF-8", "bad-utf8.unitypackage", IoErrorKind::invalid_data},
  };
  for (const auto& row : rows) {
    auto r = testing::import_package_at(dir / row.file, dir / "out");
    ASSERT_FALSE(r) << row.what;
    EXPECT_EQ(r.error().kind, row.kind) << row.what << ": " << r.error().message;
    EXPECT_FALSE(r.error().message.empty());
    EXPECT_FALSE(fs::exists(dir / "out")) << row.what;
  }
}

}  // namespace
}  // namespace qor::bridge
