#include "unity-bridge/local_vpm_artifact.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <filesystem>
#include <functional>
#include <new>
#include <stdexcept>

#include "support/digest.h"
#include "support/zip_reader.h"
#include "unity-bridge/bridge_test_util.h"

namespace qor::bridge::local_vpm_artifact_test {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using test_support::read_file;

// The artifact of the folder `package` into the folder `artifacts` (made
// when missing), both opened as the tests name them.
std::expected<LocalVpmArtifact, IoError> create_local_vpm_artifact(const fs::path& package, const fs::path& artifacts,
                                                                   std::string_view id, std::string_view version) {
  const support::BeneathDir parent = testing::open_test_root(package.parent_path());
  const support::BeneathDir into = testing::open_test_root(artifacts);
  return bridge::create_local_vpm_artifact(parent, package.filename().string(), into, id, version);
}

std::string artifact_outcome(const std::expected<LocalVpmArtifact, IoError>& r) {
  return r ? std::string("ok") : r.error().message;
}

TEST(LocalVpmArtifact, IdentityAndPresenceRules) {
  TempDir dir;
  dir.write("pkg/package.json", "{}");
  fs::create_directories(dir / "nojson");
  fs::create_directories(dir / "dirjson/package.json");
  const std::string id128(128, 'a');
  const std::tuple<fs::path, std::string, std::string, std::string> cases[] = {
      {dir / "pkg", "com.x y", "1.0.0", "invalid artifact identity"},
      {dir / "pkg", "com.x+y", "1.0.0", "invalid artifact identity"},
      {dir / "pkg", "com.x", "1.0.0+build", "invalid artifact identity"},
      {dir / "pkg", "", "1.0.0", "invalid artifact identity"},
      {dir / "pkg", "..", "1.0.0", "invalid artifact identity"},
      {dir / "pkg", "com.x", "..", "invalid artifact identity"},
      {dir / "pkg", id128 + "a", "1.0.0", "invalid artifact identity"},
      {dir / "nojson", "com.x", "1.0.0", "package.json is missing"},
      {dir / "dirjson", "com.x", "1.0.0", "package.json is missing"},
      {dir / "pkg", id128, "0.1.0", "ok"},
  };
  for (const auto& [folder, id, version, expected] : cases)
    EXPECT_EQ(artifact_outcome(create_local_vpm_artifact(folder, dir / "art", id, version)), expected) << id << " " << version;
  EXPECT_EQ(artifact_outcome(create_local_vpm_artifact(dir / "pkg", dir / "art", id128, "0.1.0")),
            "artifact already exists");
}

TEST(LocalVpmArtifact, LayoutDigestsAndArchive) {
  TempDir dir;
  dir.write("pkg/package.json", "{}");
  auto only = create_local_vpm_artifact(dir / "pkg", dir / "art", "com.example.a", "0.1.0");
  ASSERT_TRUE(only) << only.error().message;
  EXPECT_EQ(only->tree_digest, "sha256:575af559ac1c7b009a5b1bd3ea29263b8bdd33637486b78fc66cb202616be168");
  EXPECT_EQ(only->manifest_digest, support::sha256_prefixed("{}"));
  EXPECT_EQ(only->package_root, dir / "art/com.example.a/0.1.0");
  EXPECT_EQ(only->archive_path, dir / "art/com.example.a-0.1.0.zip");
  EXPECT_EQ(only->archive_digest, support::sha256_prefixed(read_file(only->archive_path)));
  EXPECT_EQ(read_file(dir / "art/com.example.a/0.1.0/package.json"), "{}");
  EXPECT_FALSE(fs::exists(dir / "art/.com.example.a-0.1.0.work"));
  EXPECT_FALSE(fs::exists(dir / "art/.com.example.a-0.1.0.zip.tmp"));

  dir.write("tree/package.json", R"({"name":"com.example.b"})");
  dir.write("tree/Editor/a.cs", "class a {}");
  dir.write("tree/Editor/B.cs", "class B {}");
  dir.write("tree/Editor.txt", "sorted after Editor/");
  fs::create_directories(dir / "tree/Empty/Deeper");
  auto tree = create_local_vpm_artifact(dir / "tree", dir / "art", "com.example.b", "0.1.0");
  ASSERT_TRUE(tree) << tree.error().message;
  EXPECT_TRUE(fs::is_directory(dir / "art/com.example.b/0.1.0/Empty/Deeper"));
  auto reader = support::zip::ZipReader::open(support::RootName::named(tree->archive_path));
  ASSERT_TRUE(reader) << reader.error().message;
  std::vector<std::string> names;
  for (const auto& e : reader->entries()) {
    names.push_back(e.name);
    EXPECT_EQ(e.method, support::zip::kMethodDeflate);
    EXPECT_EQ(e.unix_mode, 0100644u);
    std::string content;
    ASSERT_TRUE(reader->read(e, [&](std::string_view b) {
      content += b;
      return true;
    }));
    EXPECT_EQ(content, read_file(dir / "tree" / e.name));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Editor.txt", "Editor/B.cs", "Editor/a.cs", "package.json"}));
  // Every local header carries the 1980-01-01 00:00:00 stamp.
  const std::string bytes = read_file(tree->archive_path);
  for (std::size_t at = bytes.find("PK\x03\x04"); at != std::string::npos; at = bytes.find("PK\x03\x04", at + 4)) {
    EXPECT_EQ(bytes.substr(at + 10, 4), std::string("\x00\x00\x21\x00", 4));
  }
  // The tree digest covers lengths, names and contents in list order.
  std::string stream("qor-vpm-tree-v1\0", 16);
  for (const auto& n : names) {
    for (int i = 0; i < 8; ++i) stream += static_cast<char>(i == 0 ? n.size() : 0);
    stream += n + read_file(dir / "tree" / n);
  }
  EXPECT_EQ(tree->tree_digest, support::sha256_prefixed(stream));
}

TEST(LocalVpmArtifact, ReproducibleAndSensitive) {
  TempDir dir;
  for (const char* root : {"p1", "p2"}) {
    dir.write(std::string(root) + "/package.json", R"({"name":"x"})");
    dir.write(std::string(root) + "/Runtime/data.bin", std::string(100000, 'z') + "tail");
  }
  fs::last_write_time(dir / "p2/package.json", fs::last_write_time(dir / "p1/package.json") - std::chrono::hours(50));
  auto a = create_local_vpm_artifact(dir / "p1", dir / "art1", "com.x", "0.1.0");
  auto b = create_local_vpm_artifact(dir / "p2", dir / "art2", "com.x", "0.1.0");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->tree_digest, b->tree_digest);
  EXPECT_EQ(a->archive_digest, b->archive_digest);
  EXPECT_EQ(read_file(a->archive_path), read_file(b->archive_path));

  dir.write("p2/Runtime/data.bin", std::string(100000, 'z') + "tbil");
  auto changed = create_local_vpm_artifact(dir / "p2", dir / "art3", "com.x", "0.1.0");
  fs::rename(dir / "p1/Runtime/data.bin", dir / "p1/Runtime/data2.bin");
  auto renamed = create_local_vpm_artifact(dir / "p1", dir / "art4", "com.x", "0.1.0");
  ASSERT_TRUE(changed && renamed);
  EXPECT_NE(changed->tree_digest, a->tree_digest);
  EXPECT_NE(renamed->tree_digest, a->tree_digest);
}

// The archive, whose entries are deflated on several threads and spilled to
// unnamed files past a megabyte, holds the bytes a plain writer gives. The
// digest was computed apart from this code base: Python 3.11's zipfile over
// the same files, in byte order of their names, each a ZipInfo dated
// 1980-01-01 00:00:00 with create_system 3 and external_attr
// 0o100644 << 16, written by writestr with ZIP_DEFLATED at compresslevel 6
// into a seekable file (zlib at level 6, raw 15-bit window, memory level 8;
// sizes filled into the local headers, no data descriptors).
TEST(LocalVpmArtifact, ArchiveDigestIsPinned) {
  TempDir dir;
  dir.write("pkg/package.json", R"({"name":"com.x","version":"0.1.0"})");
  std::uint32_t seed = 12345;
  const auto noise = [&seed](std::size_t n) {
    std::string out(n, '\0');
    for (char& c : out) {
      seed = seed * 1103515245u + 12345u;
      c = static_cast<char>(seed >> 24);
    }
    return out;
  };
  const std::size_t sizes[] = {0, 1, 100, 65535, 65536, 65537, 200000, 700001};
  for (int i = 0; i < 64; ++i) {
    const std::size_t size = sizes[i % std::size(sizes)];
    const std::string text = (std::string("m_Value: ") + std::to_string(i) + "\n");
    std::string content = i % 3 == 0 ? noise(size) : "";
    while (content.size() < size) content += text;
    content.resize(size);
    dir.write("pkg/Runtime/D" + std::to_string(i % 5) + "/F" + std::to_string(i) + (i % 2 ? ".png" : ".mat"), content);
  }
  // Past the memory bound of one entry's stream, twice, with text between.
  dir.write("pkg/Runtime/Large/A.png", noise(1300000));
  dir.write("pkg/Runtime/Large/B.txt", std::string(3000000, 'q'));
  dir.write("pkg/Runtime/Large/C.png", noise(2500000));
  auto built = create_local_vpm_artifact(dir / "pkg", dir / "art", "com.x", "0.1.0");
  ASSERT_TRUE(built) << built.error().message;
  EXPECT_EQ(built->archive_digest, "sha256:9834e4d227e45720bacc8d15ed028cb20386e7ce965e6b61056e6cc2aa979d2d");
  EXPECT_EQ(built->archive_digest, support::sha256_prefixed(read_file(built->archive_path)));
  // The spilled streams left no file behind.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir / "art")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"com.x", "com.x-0.1.0.zip"}));
}

// An exception on a deflating thread (an allocation failure) fails the build
// with its error instead of ending the program; the build leaves nothing
// behind and the next one succeeds.
TEST(LocalVpmArtifact, AnExceptionWhileDeflatingFailsTheBuild) {
  TempDir dir;
  dir.write("pkg/package.json", "{}");
  for (int i = 0; i < 20; ++i) dir.write("pkg/Runtime/F" + std::to_string(i) + ".txt", std::string(1000, 'a' + i % 26));
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[] { throw std::bad_alloc(); }, "out of memory"},
      {[] { throw std::runtime_error("anything else"); }, "deflate failed"},
  };
  for (const auto& [thrower, message] : cases) {
    artifact_deflate_hook_for_tests = [&thrower](const std::string& name) {
      if (name == "Runtime/F13.txt") thrower();
    };
    EXPECT_EQ(artifact_outcome(create_local_vpm_artifact(dir / "pkg", dir / "art", "com.x", "0.1.0")), message);
    artifact_deflate_hook_for_tests = nullptr;
    EXPECT_FALSE(fs::exists(dir / "art/.com.x-0.1.0.work"));
    EXPECT_FALSE(fs::exists(dir / "art/.com.x-0.1.0.zip.tmp"));
    EXPECT_FALSE(fs::exists(dir / "art/com.x-0.1.0.zip"));
  }
  EXPECT_EQ(artifact_outcome(create_local_vpm_artifact(dir / "pkg", dir / "art", "com.x", "0.1.0")), "ok");
}

// An exception while the deflating threads start fails the build with its
// error instead of leaving the builder's thread; the threads already started
// are joined, nothing is left behind, and the next build succeeds. No thread
// to be had (std::system_error) only means fewer threads.
TEST(LocalVpmArtifact, AnExceptionWhileTheThreadsStartFailsTheBuild) {
  TempDir dir;
  dir.write("pkg/package.json", "{}");
  for (int i = 0; i < 10; ++i) dir.write("pkg/Runtime/F" + std::to_string(i) + ".txt", std::string(1000, 'a' + i));
  artifact_deflate_threads_for_tests = 4;
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[] { throw std::bad_alloc(); }, "out of memory"},
      {[] { throw std::runtime_error("anything else"); }, "deflate failed"},
      {[] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); }, "ok"},
  };
  int n = 0;
  for (const auto& [thrower, message] : cases) {
    SCOPED_TRACE(message);
    const std::string id = "com.t" + std::to_string(n++);
    artifact_thread_start_hook_for_tests = [&thrower](std::size_t thread) {
      if (thread == 2) thrower();
    };
    EXPECT_EQ(artifact_outcome(create_local_vpm_artifact(dir / "pkg", dir / "art", id, "0.1.0")), message);
    artifact_thread_start_hook_for_tests = nullptr;
    EXPECT_FALSE(fs::exists(dir / "art" / ("." + id + "-0.1.0.work")));
    EXPECT_FALSE(fs::exists(dir / "art" / ("." + id + "-0.1.0.zip.tmp")));
    EXPECT_EQ(fs::exists(dir / "art" / (id + "-0.1.0.zip")), message == "ok");
    if (message != "ok") {
      EXPECT_EQ(artifact_outcome(create_local_vpm_artifact(dir / "pkg", dir / "art", id, "0.1.0")), "ok");
    }
  }
  artifact_deflate_threads_for_tests = 0;
}

// The deflating threads claim at most a window of entries (two per thread)
// ahead of the one the archive waits for, so the streams held between the
// threads stay bounded however many files the package has. The first entry
// is held until a thread has found the window full (or, were there no
// window, until every entry was claimed), so the others run as far ahead as
// they may.
TEST(LocalVpmArtifact, EntriesInFlightStayWithinTheWindow) {
  TempDir dir;
  dir.write("pkg/package.json", "{}");
  constexpr int kFiles = 40;
  for (int i = 0; i < kFiles; ++i) dir.write("pkg/Runtime/F" + std::to_string(100 + i) + ".txt", std::string(4000, 'x'));
  constexpr std::size_t kThreads = 4;
  artifact_deflate_threads_for_tests = kThreads;
  std::mutex mutex;
  std::condition_variable changed;
  bool window_full = false;
  int claimed = 0;
  artifact_window_full_hook_for_tests = [&] {
    std::lock_guard lock(mutex);
    window_full = true;
    changed.notify_all();
  };
  artifact_deflate_hook_for_tests = [&](const std::string& name) {
    std::unique_lock lock(mutex);
    ++claimed;
    changed.notify_all();
    // Entry 0 of the archive (names sort as "Runtime/F100.txt" ... "package.json").
    if (name == "Runtime/F100.txt") changed.wait(lock, [&] { return window_full || claimed == kFiles + 1; });
  };
  const auto built = create_local_vpm_artifact(dir / "pkg", dir / "art", "com.w", "0.1.0");
  artifact_deflate_hook_for_tests = nullptr;
  artifact_window_full_hook_for_tests = nullptr;
  artifact_deflate_threads_for_tests = 0;
  ASSERT_EQ(artifact_outcome(built), "ok");
  EXPECT_TRUE(window_full);
  EXPECT_LE(artifact_peak_in_flight_for_tests, 2 * kThreads);
}

// A hard link to a file elsewhere placed at the temporary archive's name
// after the presence checks (in the window a check-then-write leaves) is
// never written through: the build fails and the file keeps its bytes.
TEST(LocalVpmArtifact, AHardLinkAtTheArchiveNameKeepsItsBytes) {
  TempDir dir;
  dir.write("pkg/package.json", "{}");
  dir.write("pkg/Runtime/a.txt", "payload");
  dir.write("mine.txt", "the user's own bytes");
  fs::create_directories(dir / "art");
  artifact_checked_hook_for_tests = [&] { fs::create_hard_link(dir / "mine.txt", dir / "art/.com.h-0.1.0.zip.tmp"); };
  const auto built = create_local_vpm_artifact(dir / "pkg", dir / "art", "com.h", "0.1.0");
  artifact_checked_hook_for_tests = nullptr;
  EXPECT_FALSE(built);
  EXPECT_EQ(read_file(dir / "mine.txt"), "the user's own bytes");
  EXPECT_EQ(fs::hard_link_count(dir / "mine.txt"), 2u);  // the planted name is not the build's to remove
  EXPECT_FALSE(fs::exists(dir / "art/.com.h-0.1.0.work"));
}

TEST(LocalVpmArtifact, AFailedBuildLeavesNothingBehind) {
  TempDir dir;
  dir.write("pkg/package.json", "{}");
  dir.write("outside.txt", "o");
  fs::create_symlink(dir / "outside.txt", dir / "pkg/zz-link.txt");
  EXPECT_EQ(artifact_outcome(create_local_vpm_artifact(dir / "pkg", dir / "art", "com.x", "0.1.0")),
            "package contains a symlink");
  EXPECT_FALSE(fs::exists(dir / "art/.com.x-0.1.0.work"));
  EXPECT_FALSE(fs::exists(dir / "art/.com.x-0.1.0.zip.tmp"));
  // So the next attempt, with the link gone, builds.
  fs::remove(dir / "pkg/zz-link.txt");
  EXPECT_EQ(artifact_outcome(create_local_vpm_artifact(dir / "pkg", dir / "art", "com.x", "0.1.0")), "ok");

  // A package.json that is a link to a file passes the first check and is
  // refused by the copy like any other link.
  dir.write("linkjson-target.json", "{}");
  fs::create_directories(dir / "linkjson");
  fs::create_symlink(dir / "linkjson-target.json", dir / "linkjson/package.json");
  EXPECT_EQ(artifact_outcome(create_local_vpm_artifact(dir / "linkjson", dir / "art", "com.l", "0.1.0")),
            "package contains a symlink");
  EXPECT_FALSE(fs::exists(dir / "art/.com.l-0.1.0.work"));

  // A FIFO is refused without being opened for a blocking read.
  dir.write("fifo/package.json", "{}");
  ASSERT_EQ(::mkfifo((dir / "fifo/pipe").c_str(), 0600), 0);
  EXPECT_EQ(artifact_outcome(create_local_vpm_artifact(dir / "fifo", dir / "art", "com.y", "0.1.0")),
            "package contains a special file");

  // Leftovers of an interrupted process still refuse the build.
  fs::create_directories(dir / "art/.com.z-0.1.0.work");
  EXPECT_EQ(artifact_outcome(create_local_vpm_artifact(dir / "pkg", dir / "art", "com.z", "0.1.0")),
            "incomplete artifact needs recovery");
  EXPECT_TRUE(fs::exists(dir / "art/.com.z-0.1.0.work"));
  dir.write("art/.com.w-0.1.0.zip.tmp", "");
  EXPECT_EQ(artifact_outcome(create_local_vpm_artifact(dir / "pkg", dir / "art", "com.w", "0.1.0")),
            "incomplete artifact needs recovery");

  // A failure after the archive was written (the package root's parent is
  // a file) removes the build's own leftovers.
  dir.write("art/com.v", "in the way");
  EXPECT_NE(artifact_outcome(create_local_vpm_artifact(dir / "pkg", dir / "art", "com.v", "0.1.0")), "ok");
  EXPECT_FALSE(fs::exists(dir / "art/com.v-0.1.0.zip"));
  EXPECT_FALSE(fs::exists(dir / "art/.com.v-0.1.0.work"));
  EXPECT_FALSE(fs::exists(dir / "art/.com.v-0.1.0.zip.tmp"));
}

}  // namespace
}  // namespace qor::bridge::local_vpm_artifact_test
