/*
 * Builds small project trees in temporary folders and checks both fingerprint versions against
 * fixed texts, against each other's rules and, for version 2, against a second computation written
 * out from its definition. The helpers v1 and v2 turn an outcome into one string, so a test can
 * compare a text, a refusal or a missing project with a single EXPECT. Tests of the cache first
 * run version 2 to create it, then read it back, alter it or change the tree, and run version 2
 * again. The failure test also sets the global hashing hook, which has to be cleared before the
 * locals it refers to go away.
 */
#include "orchestrator/project_fingerprint.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <fcntl.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <array>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "orchestrator/production_docs/snapshot_manifest.h"
#include "support/digest.h"
#include "tests/support/temp_dir.h"

namespace qor::orchestrator::project_fingerprint_test {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kScopes = {"Assets", "Packages", "ProjectSettings"};
// Version 1 of a tree whose scopes hold just Assets/a.txt with the single byte "x". Files outside
// kScopes leave it unchanged.
constexpr const char* kOneFileV1 = "sha256:3a1cd485adb49551d05e4edcef91b976672e6e4cf9e5f72f12cd28a409434c70";
// Version 2 of the same tree. The modification time is not part of it, so tests may restamp the
// file and still expect this text.
constexpr const char* kOneFileV2 =
    "qor-project-tree-v2:29df820a3641598d0f5e1dec522547dc56182f03597b2643d453479c3d306923";

// Gives "error: <message>" on failure and "absent" when there is no project; neither can be
// mistaken for a fingerprint, which begins with "sha256:". It calls the function without memory,
// so it also serves as the fresh reference for the remembered one.
std::string v1(const fs::path& root, const std::vector<std::string>& scopes = kScopes) {
  auto outcome = project_tree_fingerprint_v1(support::RootName::named(root), scopes);
  if (!outcome) return "error: " + outcome.error().message;
  return outcome->value_or("absent");
}

// Flattens the outcome as v1 does, but has a side effect: a successful run leaves a cache under
// the root, so the first call on a tree is cold and the next one warm.
std::string v2(const fs::path& root, const std::vector<std::string>& scopes = kScopes) {
  auto outcome = cached_project_fingerprint(support::RootName::named(root), scopes);
  if (!outcome) return "error: " + outcome.error().message;
  return outcome->value_or("absent");
}

// Uses EXPECT because ASSERT needs a function returning void. An unreadable cache is recorded as a
// failure and yields an empty document, so the caller carries on with no entries.
FingerprintCacheDocument cache_of(const fs::path& root) {
  auto cache = read_fingerprint_cache(test_support::read_file(root / ".qor/fingerprint-cache.json"));
  EXPECT_TRUE(cache) << (cache ? "" : cache.error().message);
  return cache.value_or(FingerprintCacheDocument{});
}

// Sets access and modification time alike. The system moves the change time to the present as it
// does so, which the remembered version 1 test relies on. A failed ASSERT here leaves only this
// helper, not the calling test.
void set_mtime(const fs::path& file, time_t secs, long nanos) {
  const std::array<timespec, 2> times{timespec{secs, nanos}, timespec{secs, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times.data(), 0), 0);
}

TEST(ProjectFingerprint, OneFileInBothVersionsWithAndWithoutACache) {
  test_support::TempDir dir;
  const fs::path root = dir.path();
  test_support::write_file(root / "Assets/a.txt", "x");
  EXPECT_EQ(v1(root), kOneFileV1);
  // Has to come before the first v2 call, which creates the folder.
  EXPECT_FALSE(fs::exists(root / ".qor")) << "version 1 neither reads nor writes the cache";
  EXPECT_EQ(v2(root), kOneFileV2);  // cold: no cache
  const FingerprintCacheDocument cold = cache_of(root);
  ASSERT_EQ(cold.files.size(), 1u);
  const FingerprintCacheEntry& entry = cold.files.at("Assets/a.txt");
  EXPECT_EQ(entry.size, 1u);
  // The digest of the file's bytes alone, here "x"; path and size enter only the tree digest.
  EXPECT_EQ(entry.sha256, "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881");
  EXPECT_EQ(v2(root), kOneFileV2);  // warm: the cache is used
  EXPECT_EQ(cache_of(root), cold);
  EXPECT_EQ(v1(root), kOneFileV1);
}

TEST(ProjectFingerprint, AWarmCacheIsTrustedWhileSizeAndStampHold) {
  test_support::TempDir dir;
  const fs::path root = dir.path();
  test_support::write_file(root / "Assets/a.txt", "x");
  ASSERT_EQ(v2(root), kOneFileV2);
  FingerprintCacheDocument cache = cache_of(root);
  // The altered digest keeps the valid form of 64 lowercase hex digits, and size and stamp still
  // match the file, so the entry qualifies for reuse. The wrong value then shows up in the
  // fingerprint, which proves that it came from the cache.
  cache.files.at("Assets/a.txt").sha256 = std::string(64, '0');
  test_support::write_file(root / ".qor/fingerprint-cache.json", *write_fingerprint_cache(cache));
  EXPECT_NE(v2(root), kOneFileV2) << "an unchanged file is not read again";

  // A touch without a change of content: hashed again, new stamp stored.
  set_mtime(root / "Assets/a.txt", 1'600'000'000, 5);
  // The new stamp no longer matches the entry, so the altered digest is dropped and the bytes are
  // read again.
  EXPECT_EQ(v2(root), kOneFileV2);
  const FingerprintCacheEntry touched = cache_of(root).files.at("Assets/a.txt");
  EXPECT_EQ(touched.modified_secs, 1'600'000'000u);
  EXPECT_EQ(touched.modified_nanos, 5u);
  EXPECT_EQ(touched.sha256, "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881");
}

// The cache lies below the project: a link at `.qor` to a folder of the
// user's holding a poisoned cache is neither read through nor written
// through; the fingerprint is the cold one and the user's folder unchanged.
TEST(ProjectFingerprint, ALinkAtTheStateFolderIsNeitherReadNorWrittenThrough) {
  test_support::TempDir dir;
  // The project is a subfolder so that the user's folder can lie beside it, outside the root.
  const fs::path root = dir / "project";
  test_support::write_file(root / "Assets/a.txt", "x");
  ASSERT_EQ(v2(root), kOneFileV2);
  FingerprintCacheDocument poisoned = cache_of(root);
  // Size and stamp stay right, so this entry would be accepted if it were read through the link,
  // and the fingerprint would differ.
  poisoned.files.at("Assets/a.txt").sha256 = std::string(64, '0');
  const std::string poisoned_text = *write_fingerprint_cache(poisoned);
  test_support::write_file(dir / "user/fingerprint-cache.json", poisoned_text);
  // The real folder has to go first, since a link cannot be created under a name that exists.
  fs::remove_all(root / ".qor");
  fs::create_directory_symlink(dir / "user", root / ".qor");
  EXPECT_EQ(v2(root), kOneFileV2);
  EXPECT_EQ(test_support::read_file(dir / "user/fingerprint-cache.json"), poisoned_text);
  EXPECT_TRUE(fs::is_symlink(root / ".qor"));
}

TEST(ProjectFingerprint, UnusableCachesAreRehashedAndRewritten) {
  const std::vector<std::pair<const char*, std::string>> caches = {
      {"upper-case digest", ""},  // filled below from the valid cache
      {"version 1", ""},
      {"not JSON", "{not json"},
      {"a folder", ""},
  };
  for (const auto& [what, given] : caches) {
    SCOPED_TRACE(what);
    test_support::TempDir dir;
    const fs::path root = dir.path();
    test_support::write_file(root / "Assets/a.txt", "x");
    // Creates the valid cache from which the first two variants are derived; they need the stamp
    // of this round's file.
    ASSERT_EQ(v2(root), kOneFileV2);
    FingerprintCacheDocument cache = cache_of(root);
    const fs::path file = root / ".qor/fingerprint-cache.json";
    std::string text = given;
    if (std::string(what) == "upper-case digest") {
      // The right digest in the wrong case. The fingerprint alone could not tell whether it was
      // accepted, so the check for lowercase digits in the rewritten cache below matters.
      cache.files.at("Assets/a.txt").sha256 = "2D711642B726B04401627CA9FBAC32F5C8530FB1903CC4DB02258717921A4881";
      text = *write_fingerprint_cache(cache);
    } else if (std::string(what) == "version 1") {
      cache.version = 1;
      // A wrong digest beside the old version number: if the document were used despite its
      // version, the fingerprint would change.
      cache.files.at("Assets/a.txt").sha256 = std::string(64, '0');
      text = *write_fingerprint_cache(cache);
    }
    // Clears the name for the folder case, where a directory cannot be created over an existing
    // file.
    fs::remove(file);
    if (std::string(what) == "a folder") {
      fs::create_directory(file);
      EXPECT_EQ(v2(root), kOneFileV2);
      continue;  // a folder in its place cannot be replaced by a rename
    }
    test_support::write_file(file, text);
    EXPECT_EQ(v2(root), kOneFileV2);
    const FingerprintCacheDocument rewritten = cache_of(root);
    EXPECT_EQ(rewritten.version, 2);
    EXPECT_EQ(rewritten.files.at("Assets/a.txt").sha256,
              "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881");
  }
}

TEST(ProjectFingerprint, EmptyScopesMissingRootAndScopeOrder) {
  test_support::TempDir dir;
  const fs::path root = dir.path();
  // A root without any of the scopes still has a fingerprint, unlike a missing root, which gives
  // "absent".
  EXPECT_EQ(v1(root), "sha256:b0d70e6edc393ae33dab88f3ec1f410d78b97116bdf10305a33ebe901aa1df0d");
  EXPECT_EQ(v2(root), "qor-project-tree-v2:e52136d84d9857f6aaab972aed1c79245462ce4102f7e0258f6b1f135b140ab7");
  EXPECT_EQ(v1(root / "missing"), "absent");
  EXPECT_EQ(v2(root / "missing"), "absent");
  // Version 2 writes a cache below the root, so this checks that it does not create the project in
  // order to do so.
  EXPECT_FALSE(fs::exists(root / "missing"));

  test_support::write_file(root / "Assets/b/c.txt", "c");
  test_support::write_file(root / "Packages/manifest.json", "{}");
  test_support::write_file(root / "ProjectSettings/p.asset", "p");
  const std::vector<std::string> reversed(kScopes.rbegin(), kScopes.rend());
  EXPECT_EQ(v1(root), v1(root, reversed));
  EXPECT_EQ(v2(root), v2(root, reversed));
  // A scope may name a single file; overlapping scopes hash shared files twice.
  EXPECT_NE(v1(root, {"Assets"}), v1(root, {"Assets", "Assets/b"}));
  // The scope's own name is not hashed, only the files it leads to with their paths from the root;
  // both scopes lead to the one file Assets/b/c.txt.
  EXPECT_EQ(v1(root, {"Assets/b/c.txt"}), v1(root, {"Assets/b"}));
}

TEST(ProjectFingerprint, FolderNamesSortBelowTheirSiblingsOnlyInVersionOne) {
  test_support::TempDir dir;
  const fs::path root = dir.path();
  // The two paths part after "Assets/a". As plain bytes "." (0x2e) comes before "/" (0x2f), so
  // version 2 takes a.txt first. Version 1 ranks the folder as "Assets/a" plus a byte below all
  // others, so a/x.txt goes first.
  test_support::write_file(root / "Assets/a.txt", "A");
  test_support::write_file(root / "Assets/a/x.txt", "X");
  // Expected values: Assets/a/x.txt first in version 1, Assets/a.txt first in version 2.
  EXPECT_EQ(v1(root), "sha256:f28ca67f5d3633339a2c1843d913f04094940daba8716cb8c94cf83cec801e17");
  EXPECT_EQ(v2(root), "qor-project-tree-v2:60aed1e85e6ca8ba4d3f885365a03e3e4736f06a7eddc4108ec3273fa1391190");
}

TEST(ProjectFingerprint, ANameThatIsNotUtf8IsHashedUnderTheReplacementCharacter) {
  test_support::TempDir dir;
  const fs::path root = dir.path();
  // The byte 0xff cannot occur in UTF-8. A hex escape in a literal runs on as long as hex digits
  // follow; here the dot ends it.
  test_support::write_file(root / "Assets/b\xff.txt", "n");
  EXPECT_EQ(v1(root), "sha256:cc9bdd9cb2ec4ce9d830e72f055ca636a7e6c5afb9817fe6b19c5fb48e33aa21");
  EXPECT_EQ(v2(root), "qor-project-tree-v2:a32a172a61b38421c60fb2f689f13952ef7eb55b6561b2617fe68f7a8c8263b7");
  // The cache is keyed by path text, not by the name on disk, so the key holds the three bytes of
  // U+FFFD in place of 0xff.
  EXPECT_EQ(cache_of(root).files.count("Assets/b\xef\xbf\xbd.txt"), 1u);
}

TEST(ProjectFingerprint, LinksAndSpecialFilesAnywhereAreRefused) {
  // The arrange member is a plain function pointer, so its lambdas cannot capture and receive the
  // root as an argument. They return void, which lets them use ASSERT.
  struct Case {
    const char* what;
    void (*arrange)(const fs::path& root);
    std::string_view message;
  };
  const Case cases[] = {
      {"a link deep in Assets",
       [](const fs::path& root) { fs::create_symlink(root / "Assets/a.txt", root / "Assets/deep/er/link.txt"); },
       FINGERPRINT_REFUSES_LINKS},
      {"Packages itself a link", [](const fs::path& root) { fs::create_directory_symlink(root / "Other", root / "Packages"); },
       FINGERPRINT_REFUSES_LINKS},
      {"a dangling link", [](const fs::path& root) { fs::create_symlink(root / "nowhere", root / "Assets/deep/gone"); },
       FINGERPRINT_REFUSES_LINKS},
      {"a FIFO", [](const fs::path& root) { ASSERT_EQ(::mkfifo((root / "Assets/deep/pipe").c_str(), 0644), 0); },
       FINGERPRINT_REFUSES_SPECIAL_FILES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::TempDir dir;
    const fs::path root = dir.path();
    test_support::write_file(root / "Assets/a.txt", "x");
    // Lies outside the scopes, so it does not affect the fingerprint; it gives the Packages link
    // an existing target.
    test_support::write_file(root / "Other/o.txt", "o");
    ASSERT_EQ(v2(root), kOneFileV2);  // a valid cache exists
    fs::create_directories(root / "Assets/deep/er");
    c.arrange(root);
    EXPECT_EQ(v1(root), "error: " + std::string(c.message));
    // Called directly because v2 would drop the error kind. The valid cache from before must not
    // let version 2 skip the refusal.
    auto outcome = cached_project_fingerprint(support::RootName::named(root), kScopes);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, IoErrorKind::invalid_data);
    EXPECT_EQ(outcome.error().message, c.message);
  }
}

TEST(ProjectFingerprint, StampsBefore1970AreZero) {
  test_support::TempDir dir;
  const fs::path root = dir.path();
  test_support::write_file(root / "Assets/a.txt", "x");
  // One day before 1970 plus 250 nanoseconds. Both parts are expected as zero, not just the
  // seconds.
  set_mtime(root / "Assets/a.txt", -86'400, 250);
  ASSERT_EQ(v2(root), kOneFileV2);
  const FingerprintCacheEntry entry = cache_of(root).files.at("Assets/a.txt");
  EXPECT_EQ(entry.modified_secs, 0u);
  EXPECT_EQ(entry.modified_nanos, 0u);
}

// Version 2 computed from its definition alone: files in order of path text,
// equal texts in order of their name bytes; the tree digest takes the domain
// bytes, then per file the text's length, the text, the size (8 bytes little
// endian each) and the 32 bytes of the file's own SHA-256.
struct WrittenFile {
  std::string name;  // as stored on disk, relative to the root
  std::string text;  // its path text
  std::string bytes;
};

// Takes the files by value because it sorts them. It shares only the SHA-256 helpers with the code
// under test, so an error in order or framing there shows as a difference.
std::string defined_v2(std::vector<WrittenFile> files) {
  std::ranges::sort(files, [](const WrittenFile& a, const WrittenFile& b) {
    return std::tie(a.text, a.name) < std::tie(b.text, b.name);
  });
  // Lowest byte first: 258 is 0x0102 and becomes 02 01 followed by six zero bytes.
  const auto le64 = [](std::uint64_t value) {
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
    return bytes;
  };
  // The length is given because the text ends in a NUL that belongs to it: 19 characters and the
  // NUL make 20. Without the length the string would stop before the NUL.
  std::string fed("qor-project-tree-v2\0", 20);
  for (const WrittenFile& file : files) {
    support::Hasher own;
    own.update(file.bytes);
    // For Assets/a.txt holding "x" this adds 8 bytes for the length 12, the 12 bytes of text, 8
    // bytes for the size 1 and 32 raw digest bytes, 60 in all.
    fed += le64(file.text.size()) + file.text + le64(file.bytes.size()) + own.finish_bytes();
  }
  return "qor-project-tree-v2:" + support::sha256_hex(fed);
}

TEST(ProjectFingerprint, FilesSharingOnePathTextGiveOneFingerprintColdAndWarm) {
  const std::string replacement = "\xef\xbf\xbd";
  // A backslash in a name becomes "/" in the path text, so different files can share one text and
  // the name bytes decide. In the first case "Assets/a/b" precedes "Assets/a\b" because 0x2f is
  // below 0x5c, so "two" is hashed before "one".
  const std::vector<std::pair<const char*, std::vector<WrittenFile>>> cases = {
      {"a backslash beside a folder",
       {{"Assets/a\\b", "Assets/a/b", "one"}, {"Assets/a/b", "Assets/a/b", "two"}, {"Assets/c", "Assets/c", "three"}}},
      {"two names that are not UTF-8",
       {{"Assets/x\xff", "Assets/x" + replacement, "one"}, {"Assets/x\xfe", "Assets/x" + replacement, "two"}}},
      {"three sharing one text",
       {{"Assets/d\\e\\f", "Assets/d/e/f", "1"}, {"Assets/d/e\\f", "Assets/d/e/f", "2"}, {"Assets/d/e/f", "Assets/d/e/f", "3"}}},
  };
  for (const auto& [what, files] : cases) {
    SCOPED_TRACE(what);
    test_support::TempDir dir;
    const fs::path root = dir.path();
    for (const WrittenFile& file : files) {
      test_support::write_file(root / file.name, file.bytes);
      // Equal sizes and stamps: only the names tell the files apart.
      set_mtime(root / file.name, 1'700'000'000, 5);
    }
    const std::string expected = defined_v2(files);
    // A cache keyed by path text cannot tell such files apart, so a warm run could give one file
    // the other's digest. The second run meets the cache the first one left, the third what the
    // second left.
    EXPECT_EQ(v2(root), expected) << "cold";
    EXPECT_EQ(v2(root), expected) << "warm";
    EXPECT_EQ(v2(root), expected) << "warm again";
  }
}

TEST(ProjectFingerprint, AnUnchangedCacheIsNotRewritten) {
  test_support::TempDir dir;
  const fs::path root = dir.path();
  test_support::write_file(root / "Assets/a.txt", "x");
  ASSERT_EQ(v2(root), kOneFileV2);
  const fs::path cache = root / ".qor/fingerprint-cache.json";
  struct stat before {};
  ASSERT_EQ(::stat(cache.c_str(), &before), 0);
  ASSERT_EQ(v2(root), kOneFileV2);
  struct stat after {};
  ASSERT_EQ(::stat(cache.c_str(), &after), 0);
  // Replacing the file by a rename would give the name another inode, so an equal inode shows that
  // it was left in place.
  EXPECT_EQ(after.st_ino, before.st_ino) << "the cache was replaced although nothing changed";
  test_support::write_file(root / "Assets/b.txt", "y");
  // The counterpart: a real change to the tree does reach the cache.
  ASSERT_NE(v2(root), kOneFileV2);
  EXPECT_EQ(cache_of(root).files.size(), 2u);
}

TEST(ProjectFingerprint, ARememberedVersionOneFollowsEveryChangeTheWalkCanSee) {
  test_support::TempDir dir;
  const fs::path root = dir.path();
  const auto remembered = [&] {
    auto outcome = remembered_project_tree_fingerprint_v1(support::RootName::named(root), kScopes);
    if (!outcome) return "error: " + outcome.error().message;
    return outcome->value_or("absent");
  };
  const fs::path file = root / "Assets/a.txt";
  test_support::write_file(file, "x");
  // Pins a known modification time that can be put back exactly after the file is rewritten.
  set_mtime(file, 1'700'000'000, 0);
  EXPECT_EQ(remembered(), kOneFileV1);
  EXPECT_EQ(remembered(), kOneFileV1);
  // Other bytes written in place with the size and modification time put
  // back: the inode stays, and only the change time tells.
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  test_support::write_file(file, "y");
  struct stat after {};
  // A single pass could fall into the same clock tick as the first stat and leave the change time
  // equal. Each pass stamps it afresh, so the loop ends once the clock has moved on.
  do {  // the change time moves with the clock's next tick
    set_mtime(file, 1'700'000'000, 0);
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
  } while (after.st_ctim.tv_sec == before.st_ctim.tv_sec && after.st_ctim.tv_nsec == before.st_ctim.tv_nsec);
  // Confirms that only the change time differs; otherwise the next check could pass because of
  // another field.
  ASSERT_EQ(std::tie(after.st_ino, after.st_size, after.st_mtim.tv_sec, after.st_mtim.tv_nsec),
            std::tie(before.st_ino, before.st_size, before.st_mtim.tv_sec, before.st_mtim.tv_nsec));
  const std::string changed = remembered();
  EXPECT_EQ(changed, v1(root));
  EXPECT_NE(changed, kOneFileV1);
  test_support::write_file(root / "Assets/b.txt", "b");
  EXPECT_EQ(remembered(), v1(root));
  fs::remove(root / "Assets/b.txt");
  EXPECT_EQ(remembered(), changed);
  EXPECT_EQ(remembered_project_tree_fingerprint_v1(support::RootName::named(root / "missing"), kScopes).value(), std::nullopt);
}

// Files that fail once the walk has listed them, on the threads that hash a
// project. The thread that takes the file just before the first failing one
// is held right after taking it, until that failure is in: a thread that
// looked for a failure only after taking its file would drop it there.
// Whichever thread fails first, the answer is the first failing file in
// order, and no file before it goes unhashed.
TEST(ProjectFingerprint, TheFirstFailureInOrderIsAnsweredWhenFilesFailPartWay) {
  // With a single hashing thread, holding it would leave nobody to reach the failing file, and the
  // wait would not end. A result of 0, meaning unknown, skips the test too.
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one hashing thread cannot be held";
  test_support::TempDir dir;
  const fs::path root = dir.path();
  constexpr std::size_t kFiles = 24;
  // Two digits with a leading zero make path order equal number order. As no failed round leaves a
  // cache, all files are hashed each time, and the hook's k is this i.
  const auto name = [](std::size_t i) {
    char text[32];
    std::snprintf(text, sizeof text, "Assets/f%02zu", i);
    return std::string(text);
  };
  for (std::size_t i = 0; i < kFiles; ++i) test_support::write_file(root / name(i), "x");
  // Rounds pick a value by casting 0 to 3, so the enumerators have to stay four in number and
  // numbered from zero.
  enum class Failure { vanishes, becomes_a_link, becomes_a_fifo, memory_runs_out };
  const auto expected_message = [&](Failure failure, std::size_t i) {
    switch (failure) {
      case Failure::vanishes: return io_error_from_errno("open", root / name(i), ENOENT).message;
      case Failure::becomes_a_link: return std::string(FINGERPRINT_REFUSES_LINKS);
      case Failure::becomes_a_fifo: return std::string(FINGERPRINT_REFUSES_SPECIAL_FILES);
      case Failure::memory_runs_out: return std::string("out of memory");
    }
    return std::string();
  };
  // Runs inside the hook, on a hashing thread. Running out of memory is played by throwing before
  // the file is touched; the other failures remove the file first and may put a link or FIFO in
  // its place.
  const auto make_fail = [&](Failure failure, std::size_t i) {
    const fs::path path = root / name(i);
    if (failure == Failure::memory_runs_out) throw std::bad_alloc();
    fs::remove(path);
    if (failure == Failure::becomes_a_link) fs::create_symlink(root / name(0), path);
    if (failure == Failure::becomes_a_fifo && ::mkfifo(path.c_str(), 0644) != 0) std::abort();
  };
  for (std::size_t round = 0; round < 48; ++round) {
    const Failure failure = static_cast<Failure>(round % 4);
    // Round 0 gives first 1 and later 2, round 1 gives 8 and 10, round 2 gives 15 and 16. First is
    // at least 1, so a file before it exists to be held and file 0 stays whole as the link's
    // target; later stays below kFiles.
    const std::size_t first = 1 + (round * 7) % (kFiles - 3);
    const std::size_t later = first + 1 + round % 2;  // fails too, maybe sooner
    SCOPED_TRACE(::testing::Message() << "round " << round << ", file " << first);
    std::mutex mutex;
    std::condition_variable changed;
    bool first_finished = false;
    // Called from several threads at once, so first_finished is touched only under the mutex. The
    // hook holds references to this round's locals.
    project_fingerprint_hashing_hook = [&](std::size_t k, HashingStep step) {
      // At this step the walk has already listed the file and it is not yet open, so the failure
      // arises in hashing, not in the walk.
      if (step == HashingStep::claimed && k == later) make_fail(Failure::vanishes, later);
      if (step == HashingStep::claimed && k == first) make_fail(failure, first);
      if (step == HashingStep::taken && k == first - 1) {
        std::unique_lock lock(mutex);
        // The predicate also covers the case where the failure is in before this thread begins to
        // wait; a bare wait would miss that notification.
        changed.wait(lock, [&] { return first_finished; });
      }
      if (step == HashingStep::finished && k == first) {
        const std::lock_guard lock(mutex);
        first_finished = true;
        changed.notify_all();
      }
    };
    auto outcome = cached_project_fingerprint(support::RootName::named(root), kScopes);
    // Cleared before the checks, because a failing ASSERT leaves the test at once and would leave
    // the hook pointing at dead locals.
    project_fingerprint_hashing_hook = nullptr;
    ASSERT_FALSE(outcome);
    ASSERT_EQ(outcome.error().message, expected_message(failure, first));
    // Later may or may not have failed by now, and removing a missing name is no error. Removal
    // comes before writing so that a link is replaced rather than written through to file 0, and a
    // FIFO is not opened.
    for (const std::size_t i : {first, later}) {
      fs::remove(root / name(i));
      test_support::write_file(root / name(i), "x");
    }
  }
  EXPECT_FALSE(fs::exists(root / ".qor")) << "no failed computation writes the cache";
  // With all files restored the same tree succeeds, so the earlier errors came from the induced
  // failures alone.
  auto whole = cached_project_fingerprint(support::RootName::named(root), kScopes);
  ASSERT_TRUE(whole && whole->has_value());
}

TEST(SnapshotScope, TheScopeRule) {
  struct Case {
    std::string_view scope;
    bool valid;
  };
  // The ".." rule looks at the whole text, not at path components, so "a..b" is refused as well as
  // "Assets/../x".
  const Case cases[] = {
      {"Assets", true},        {"Assets/Avatars", true}, {"Any name", true},   {".qor", true},
      {"", false},             {"/Assets", false},       {"\\Assets", false},  {"Assets\\X", false},
      {"Assets/../x", false},  {"..", false},            {"a..b", false},      {"C:Assets", false},
      {"Assets/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scope);
    auto checked = validate_snapshot_scope(c.scope);
    EXPECT_EQ(checked.has_value(), c.valid);
    if (!checked) {
      EXPECT_EQ(checked.error().kind, IoErrorKind::invalid_input);
      EXPECT_EQ(checked.error().message, "invalid snapshot scope");
    }
  }
  test_support::TempDir dir;
  // One bad scope refuses the whole computation, even beside a valid one and in a root where no
  // scope exists.
  EXPECT_EQ(v1(dir.path(), {"Assets", "../etc"}), "error: invalid snapshot scope");
  EXPECT_EQ(v2(dir.path(), {"Assets/"}), "error: invalid snapshot scope");
}

}  // namespace
}  // namespace qor::orchestrator::project_fingerprint_test
