/*
 * Takes, restores and prunes snapshots of small Unity-like projects in a temporary directory, and
 * drives the folder removal and copy helpers beneath them directly. Most tests take a snapshot,
 * change the live tree or the snapshot folder, run one operation and compare bytes, links and
 * error texts with what stood before. The project is handed over as an open folder, not as a path,
 * so a test can swap a name or link while the operation still holds the original. Disk space, free
 * inodes, the clock and the recursive removal go in as functions, which makes full disks, fixed
 * times and refused removals repeatable.
 */
#include "orchestrator/project_snapshot.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "orchestrator/project_identity.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree_contents.h"

namespace qor::orchestrator::project_snapshot_test {
namespace {

namespace fs = std::filesystem;

// The Project fixture makes no ProjectSettings folder, so unless a test adds one, a snapshot of
// these scopes also covers a scope that the project lacks.
const std::vector<std::string> kScopes = {"Assets", "Packages", "ProjectSettings"};

// Goes through value(), which throws if the folder cannot be opened, so a broken setup ends the
// test at once. A result passed straight into a call is a temporary that stays open until that
// whole expression ends.
support::BeneathDir opened(const fs::path& folder) {
  return support::BeneathDir::open_root(support::RootName::named(folder)).value();
}

// Every regular file of the project outside `.qor/snapshots`, with its bytes.
std::map<std::string, std::string> project_files(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string relative = it->path().lexically_relative(root).string();
    // Only the snapshots are left out. Files under `.qor/recovery` do go into the map, so a
    // quarantine that still holds files after an undone restore shows up as a difference.
    if (relative.starts_with(".qor/snapshots")) continue;
    // is_regular_file follows links, so without the second test Assets/link.txt would be recorded
    // as a file with the bytes of a.txt. Links and empty folders therefore never show in this map
    // and need checks of their own.
    if (it->is_regular_file() && !it->is_symlink()) files[relative] = test_support::read_file(it->path());
  }
  return files;
}

// Turns entries into "path:size" strings and sorts them, so that an expected list does not depend
// on the order the walk met the files. The sort is by byte: "Assets/Sub/b.txt:5" comes before
// "Assets/a.txt:5" because 'S' is less than 'a'.
std::vector<std::string> entry_paths(const std::vector<SnapshotManifestEntry>& entries) {
  std::vector<std::string> paths;
  for (const auto& e : entries) paths.push_back(e.path + ":" + std::to_string(e.size));
  std::ranges::sort(paths);
  return paths;
}

// A project with two listed files of 5 bytes each, a package manifest and a link. The root is a
// subfolder of the temporary directory, which leaves room beside it for folders that lie outside
// the project. `dir` must stay declared before `root`, since members are initialised in that order
// and `root` is built from it.
struct Project {
  test_support::TempDir dir;
  fs::path root = dir / "Work";
  Project() {
    test_support::write_file(root / "Assets/a.txt", "alpha");
    test_support::write_file(root / "Assets/Sub/b.txt", "beta!");
    test_support::write_file(root / "Packages/manifest.json", "{\"dependencies\":{}}");
    // The link leads to a regular file inside the same scope, so code that followed links would
    // copy it as a second a.txt instead of leaving it out.
    fs::create_symlink(root / "Assets/a.txt", root / "Assets/link.txt");
  }
  // Builds the reference from the id alone, without looking at the disk, so it can also name a
  // snapshot that does not exist. The identity is left absent, which makes a restore compare the
  // manifest with the open folder's own identity.
  SnapshotRef ref(const std::string& id) const { return {id, root / ".qor/snapshots" / id}; }
  fs::path manifest(const std::string& id) const { return root / ".qor/snapshots" / id / "manifest.json"; }
  SnapshotManifestV1 read_manifest(const std::string& id) const {
    return read_snapshot_manifest(test_support::read_file(manifest(id))).value();
  }
  // Together with read_manifest this lets a test change one field and write the rest back as it
  // was, so that a refusal can be put down to that field.
  void write_manifest(const std::string& id, const SnapshotManifestV1& m) const {
    test_support::write_file(manifest(id), write_snapshot_manifest(m));
  }
};

TEST(ProjectSnapshot, CreateCopiesListsAndDescribesTheScopes) {
  Project p;
  ::chmod((p.root / "Assets/a.txt").c_str(), 0600);
  // The first time is the access time, the second the modification time. The 7 nanoseconds matter:
  // a copy that kept whole seconds only would pass the tv_sec check below and fail the tv_nsec
  // one.
  const std::array<timespec, 2> times{timespec{1'500'000'000, 7}, timespec{1'500'000'000, 7}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (p.root / "Assets/a.txt").c_str(), times.data(), 0), 0);

  auto stored = create_project_snapshot(opened(p.root), "n3-1", kScopes);
  ASSERT_TRUE(stored) << stored.error().message;
  const fs::path folder = p.root / ".qor/snapshots/n3-1";
  EXPECT_EQ(stored->directory, folder);
  EXPECT_EQ(stored->scopes, kScopes);
  // The link is not copied; Packages/manifest.json is copied but not listed.
  EXPECT_EQ(entry_paths(stored->entries), (std::vector<std::string>{"Assets/Sub/b.txt:5", "Assets/a.txt:5"}));
  // symlink_status looks at the name itself. Plain exists(path) would follow a link and report a
  // dangling one as absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "Assets/link.txt")));
  EXPECT_EQ(test_support::read_file(folder / "Packages/manifest.json"), "{\"dependencies\":{}}");
  // A scope missing from the project is no error: it stays in the scope list but gets no folder,
  // and that missing folder is what later makes a restore leave the scope absent.
  EXPECT_FALSE(fs::exists(folder / "ProjectSettings"));

  struct stat st {};
  ASSERT_EQ(::stat((folder / "Assets/a.txt").c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and keeps the permission bits along with setuid,
  // setgid and sticky.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'500'000'000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 7);

  const SnapshotManifestV1 manifest = p.read_manifest("n3-1");
  EXPECT_EQ(manifest.schema_version, 2);
  EXPECT_EQ(manifest.snapshot_id, "n3-1");
  // No identity was passed in, so the manifest holds the open folder's own. It equals the one
  // computed from the path because nothing has been renamed or relinked in between.
  EXPECT_EQ(manifest.project_identity, canonical_project_identity(p.root.string()).value());
  EXPECT_EQ(manifest.scopes, kScopes);
  EXPECT_EQ(manifest.entries, stored->entries);
  EXPECT_TRUE(manifest.verified);
  EXPECT_FALSE(test_support::read_file(p.manifest("n3-1")).ends_with('\n'));
}

TEST(ProjectSnapshot, CreateRefusals) {
  Project p;
  // This folder has no manifest, so the refusal for "taken" rests on the folder being there, not
  // on it holding a finished snapshot.
  test_support::write_file(p.root / ".qor/snapshots/taken/keep.txt", "mine");
  struct Case {
    std::string id;
    std::vector<std::string> scopes;
    IoErrorKind kind;
    std::string message;
  };
  // The row with "Assets" and "../Other" has a good scope before the bad one. Since no folder may
  // be left behind, the whole scope list has to be judged before anything is copied.
  const std::vector<Case> cases = {
      {"", kScopes, IoErrorKind::invalid_input, "invalid identifier"},
      {"a b", kScopes, IoErrorKind::invalid_input, "invalid identifier"},
      {"../x", kScopes, IoErrorKind::invalid_input, "invalid identifier"},
      {"s1", {}, IoErrorKind::invalid_input, "snapshot needs at least one scope"},
      {"s1", {"Assets", "../Other"}, IoErrorKind::invalid_input, "invalid snapshot scope"},
      {"s1", {"/etc"}, IoErrorKind::invalid_input, "invalid snapshot scope"},
      {"taken", kScopes, IoErrorKind::already_exists, "snapshot already exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " " + c.message);
    auto refused = create_project_snapshot(opened(p.root), c.id, c.scopes);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, c.kind);
    EXPECT_EQ(refused.error().message, c.message);
  }
  // Three rows use the id s1, and one look after the loop covers them all: a folder left by any of
  // them would still be there.
  EXPECT_FALSE(fs::exists(p.root / ".qor/snapshots/s1"));
  EXPECT_EQ(test_support::read_file(p.root / ".qor/snapshots/taken/keep.txt"), "mine");
  EXPECT_FALSE(fs::exists(p.root / ".qor/snapshots/taken/manifest.json"));
}

TEST(ProjectSnapshot, AFailedCreateLeavesNoSnapshotFolder) {
  test_support::TempDir dir;
  const fs::path root = dir / "Work\xff";  // a project whose path has no identity
  test_support::write_file(root / "Assets/a.txt", "alpha");
  // The id and the scopes are valid and Assets exists, so the call gets past the up-front refusals
  // and fails on the project's identity, because the byte 0xff in the path is not UTF-8.
  auto failed = create_project_snapshot(opened(root), "s1", kScopes);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "project path is not valid Unicode");
  // A folder left here would block the next attempt under the same id with "snapshot already
  // exists".
  EXPECT_FALSE(fs::exists(root / ".qor/snapshots/s1"));
}

TEST(ProjectSnapshot, RestoreMovesTheScopesAsideAndCopiesTheSnapshotBack) {
  Project p;
  ASSERT_TRUE(create_project_snapshot(opened(p.root), "s1", kScopes));
  // The four edits differ in how a restore must treat them: a listed file with new bytes, a file
  // the snapshot lacks, a file that is copied but not listed, and a scope that did not exist when
  // the snapshot was taken.
  test_support::write_file(p.root / "Assets/a.txt", "changed");
  test_support::write_file(p.root / "Assets/new.txt", "new");
  test_support::write_file(p.root / "Packages/manifest.json", "{}");
  test_support::write_file(p.root / "ProjectSettings/p.asset", "later");

  ASSERT_TRUE(restore_project_snapshot(opened(p.root), p.ref("s1")));
  EXPECT_EQ(test_support::read_file(p.root / "Assets/a.txt"), "alpha");
  EXPECT_EQ(test_support::read_file(p.root / "Assets/Sub/b.txt"), "beta!");
  // The live scope is moved away as a whole and rebuilt, not merged with the snapshot, so files
  // added later do not remain beside the restored ones.
  EXPECT_FALSE(fs::exists(p.root / "Assets/new.txt"));
  EXPECT_EQ(test_support::read_file(p.root / "Packages/manifest.json"), "{\"dependencies\":{}}");
  EXPECT_FALSE(fs::exists(p.root / "ProjectSettings")) << "absent when the snapshot was taken";
  const fs::path quarantine = p.root / ".qor/recovery/s1";
  EXPECT_EQ(test_support::read_file(quarantine / "Assets/a.txt"), "changed");
  EXPECT_EQ(test_support::read_file(quarantine / "Assets/new.txt"), "new");
  // The link survives because the live scope is renamed into the quarantine. Had it been copied
  // there, the link would have been skipped as it is in a snapshot.
  EXPECT_TRUE(fs::is_symlink(quarantine / "Assets/link.txt")) << "the user's link is kept aside, not lost";
  EXPECT_EQ(test_support::read_file(quarantine / "ProjectSettings/p.asset"), "later");

  // A second restore moves the first put-back copy aside (to the next free
  // name when one of that moment is taken) and runs; no copy is lost.
  test_support::write_file(p.root / "Assets/a.txt", "again");
  // Takes the first name a restore at time 42 would choose. The quarantine of the first restore
  // must then go to 42 + 1, that is to s1.superseded-43, and this folder must keep its file.
  test_support::write_file(p.root / ".qor/recovery/s1.superseded-42/older.txt", "older");
  RestoreSurroundings at_42;
  at_42.now_millis = [] { return std::uint64_t{42}; };
  ASSERT_TRUE(restore_project_snapshot(opened(p.root), p.ref("s1"), at_42));
  EXPECT_EQ(test_support::read_file(p.root / "Assets/a.txt"), "alpha");
  // The id's own quarantine name holds what the latest restore replaced ("again"), while the copy
  // set aside by the first restore ("changed") is now under the -43 name.
  EXPECT_EQ(test_support::read_file(quarantine / "Assets/a.txt"), "again");
  EXPECT_EQ(test_support::read_file(p.root / ".qor/recovery/s1.superseded-43/Assets/a.txt"), "changed");
  EXPECT_EQ(test_support::read_file(p.root / ".qor/recovery/s1.superseded-42/older.txt"), "older");
}

// A restore that cannot finish leaves the project as it found it: refused
// up front when the snapshot does not fit on the disk, and undone when a
// copy fails part way (here a file size limit makes the second scope's copy
// fail after the first scope was put back whole).
// A project reached through a link is snapshotted and restored as the
// folder held: the link pointed at the user's other project meanwhile, the
// held folder is still the project the snapshot belongs to, and the other
// project is never touched. An identity the caller took is the one both
// name; a folder copied elsewhere is another project.
TEST(ProjectSnapshot, TheHeldFolderIsRestoredWhateverItsLinkLeadsTo) {
  test_support::TempDir dir;
  test_support::write_file(dir / "Kitsune.real/Assets/a.txt", "before");
  test_support::write_file(dir / "Fox/Assets/fur.txt", "the fox's");
  // The project is opened through this link. The open folder is Kitsune.real itself, so the name
  // Kitsune can later be pointed elsewhere without changing what `held` refers to.
  fs::create_directory_symlink(dir / "Kitsune.real", dir / "Kitsune");
  const auto fox_before = test_support::tree_contents(dir / "Fox");
  support::BeneathDir held = opened(dir / "Kitsune");
  ASSERT_TRUE(create_project_snapshot(held, "s1", {"Assets"}));
  // This path is spelled through the link. After the swap it leads into Fox, which has no such
  // snapshot, so the restore can only succeed by working from the held folder and not by opening
  // this path.
  const SnapshotRef ref{"s1", dir / "Kitsune/.qor/snapshots/s1"};

  test_support::write_file(dir / "Kitsune.real/Assets/a.txt", "changed");
  // Removes the link alone; Kitsune.real stays in place under its own name and under the open
  // descriptor.
  fs::remove(dir / "Kitsune");
  fs::create_directory_symlink(dir / "Fox", dir / "Kitsune");
  const auto restored = restore_project_snapshot(held, ref);
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_EQ(test_support::read_file(dir / "Kitsune.real/Assets/a.txt"), "before");
  EXPECT_EQ(test_support::tree_contents(dir / "Fox"), fox_before);

  // Named by the identity the caller gives, as the run that took it began.
  const std::string given = "sha256:" + std::string(64, 'b');
  // The caller's identity goes into the manifest unchanged, although it is not the one the folder
  // would give for itself.
  ASSERT_TRUE(create_project_snapshot(held, "s2", {"Assets"}, given));
  EXPECT_EQ(read_snapshot_manifest(test_support::read_file(dir / "Kitsune.real/.qor/snapshots/s2/manifest.json"))
                .value()
                .project_identity,
            given);
  EXPECT_TRUE(restore_project_snapshot(held, {"s2", ref.directory.parent_path() / "s2", given}));
  // The same snapshot without the identity: the restore falls back on the folder's own, which
  // differs from the one in the s2 manifest, and refuses. Whoever takes a snapshot under a given
  // identity must pass it again to restore.
  const auto other = restore_project_snapshot(held, {"s2", ref.directory.parent_path() / "s2"});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "snapshot belongs to another project");

  // A copy of the project is another project.
  fs::copy(dir / "Kitsune.real", dir / "Copy", fs::copy_options::recursive);
  // The copy brought `.qor` along, so the snapshot's id, folder and files all agree with its
  // manifest. Only the identity, still that of Kitsune.real, is wrong for the new folder.
  const auto copied = restore_project_snapshot(opened(dir / "Copy"), {"s1", dir / "Copy/.qor/snapshots/s1"});
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message, "snapshot belongs to another project");
  EXPECT_EQ(test_support::tree_contents(dir / "Fox"), fox_before);
}

TEST(ProjectSnapshot, AFailedRestoreLeavesTheProjectAsItWas) {
  Project p;
  // At 4096 bytes this is the one file above the 1024-byte limit set further down, and it lies in
  // the last scope.
  test_support::write_file(p.root / "ProjectSettings/big.asset", std::string(4096, 'x'));
  ASSERT_TRUE(create_project_snapshot(opened(p.root), "s1", kScopes));
  test_support::write_file(p.root / "Assets/a.txt", "the user's later work");
  test_support::write_file(p.root / "Assets/new.txt", "new");
  test_support::write_file(p.root / "ProjectSettings/big.asset", "small now");
  // Taken after the edits, so "unchanged" below means that the later work is still there, not that
  // the project is back in its snapshotted state.
  const auto before = project_files(p.root);

  // The room a restore needs is the blocks its files take (a 5-byte file
  // takes a whole block) and an inode for each of the 4 files and 4 folders
  // it makes; one short of either is refused before anything is touched.
  std::uint64_t blocks = 0;
  // These are the files a restore would write. The package manifest is among them: it is missing
  // from the listing but is copied back, so its blocks count too. st_blocks is in units of 512
  // bytes whatever block size the disk uses.
  for (const char* file : {"Assets/a.txt", "Assets/Sub/b.txt", "Packages/manifest.json", "ProjectSettings/big.asset"}) {
    struct stat st {};
    ASSERT_EQ(::stat((p.ref("s1").directory / file).c_str(), &st), 0) << file;
    blocks += static_cast<std::uint64_t>(st.st_blocks) * 512;
  }
  // The listed sizes come to 5 + 5 + 4096 = 4106. If the blocks added up to no more than that, the
  // byte case below could not tell a count of blocks from a count of sizes.
  ASSERT_GT(blocks, 4106u) << "the listed sizes alone";
  // Builds a probe that reports the reserved headroom plus n, so n is exactly the room left for
  // the copied files. The path it is asked about is ignored.
  const auto free_bytes = [](std::uint64_t n) {
    return [n](const fs::path&) { return std::optional<std::uint64_t>(platform::DISK_HEADROOM_BYTES + n); };
  };
  const auto free_inodes = [](std::uint64_t n) { return [n](const fs::path&) { return std::optional<std::uint64_t>(n); }; };
  // The first row has inodes to spare, so only the bytes can refuse it. The second has exactly the
  // bytes needed, which must be accepted, and 7 inodes where 8 are wanted: 4 files plus the
  // folders Assets, Assets/Sub, Packages and ProjectSettings.
  const struct {
    const char* what;
    platform::DiskSpaceProbe bytes;
    platform::DiskSpaceProbe inodes;
    std::string reason;
  } short_of_room[] = {
      {"one byte short of the blocks", free_bytes(blocks - 1), free_inodes(1000),
       std::to_string(blocks) + " bytes do not fit"},
      {"one inode short", free_bytes(blocks), free_inodes(7), "8 files and folders do not fit in the 7 free on the disk"},
  };
  for (const auto& c : short_of_room) {
    SCOPED_TRACE(c.what);
    RestoreSurroundings full;
    full.disk_space = c.bytes;
    full.free_inodes = c.inodes;
    auto refused = restore_project_snapshot(opened(p.root), p.ref("s1"), full);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().error_number, ENOSPC);
    EXPECT_TRUE(refused.error().message.starts_with("not enough disk space to restore the snapshot: " + c.reason))
        << refused.error().message;
    EXPECT_EQ(project_files(p.root), before);
    // project_files does not see empty folders, so this separately shows that the refusal comes
    // before a recovery folder is made.
    EXPECT_FALSE(fs::exists(p.root / ".qor/recovery"));
  }

  struct rlimit limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
  // Lowers only the soft limit. The hard limit keeps its value, because a process without
  // privileges could not raise it again afterwards.
  const struct rlimit small {1024, limit.rlim_max};
  // A write past the limit raises SIGXFSZ, which by default ends the process. With the signal
  // ignored, the write fails with EFBIG instead and the restore can report it.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // Scopes are restored in order, so Assets and Packages, whose files are all far below 1024
  // bytes, are already back when big.asset fails. The undo therefore has to take back two finished
  // scopes as well as the partial one.
  auto cut = restore_project_snapshot(opened(p.root), p.ref("s1"));
  ::setrlimit(RLIMIT_FSIZE, &limit);
  // The limit and the handler are both put back before the first assertion on the result. A failed
  // ASSERT returns from the test, and the 1024-byte limit would otherwise stay on for the whole
  // process.
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().error_number, EFBIG) << cut.error().message;
  EXPECT_EQ(project_files(p.root), before);
  // The file map leaves links out, so the link is checked by itself. It is still there because the
  // undo renames the quarantined folder back rather than copying it.
  EXPECT_TRUE(fs::is_symlink(p.root / "Assets/link.txt"));
  // Files left in the quarantine would already differ from `before`; this also rules out an empty
  // folder, which the map cannot show.
  EXPECT_FALSE(fs::exists(p.root / ".qor/recovery/s1"));

  // With room again, the same snapshot restores.
  ASSERT_TRUE(restore_project_snapshot(opened(p.root), p.ref("s1")));
  EXPECT_EQ(test_support::read_file(p.root / "ProjectSettings/big.asset"), std::string(4096, 'x'));
}

// Files put into a snapshot folder after it was taken are not the
// snapshot's: a restore copies back what the manifest lists (and the
// manifest.json files its listing leaves out by rule), nothing else, and
// does not count them as room it needs.
TEST(ProjectSnapshot, ARestoreCopiesBackOnlyWhatTheManifestLists) {
  Project p;
  ASSERT_TRUE(create_project_snapshot(opened(p.root), "s1", kScopes));
  const fs::path folder = p.ref("s1").directory;
  test_support::write_file(folder / "Assets/planted.cs", "not the user's");
  // This file brings a folder the snapshot never had. The folder itself may be recreated in the
  // project, so the check below names the file and not Deeper.
  test_support::write_file(folder / "Assets/Sub/Deeper/planted.txt", "nor this");
  test_support::write_file(folder / "ProjectSettings/planted.asset", "a scope absent when taken");
  // Outside the manifest's scopes not even the folder comes along, which is why the check below
  // names "Other" itself.
  test_support::write_file(folder / "Other/planted.txt", "outside every scope");
  // Too large for the room the probe reports, were it counted.
  test_support::write_file(folder / "Assets/huge.bin", std::string(1 << 20, 'h'));

  RestoreSurroundings tight;
  // Reports 256 KiB beyond the headroom. The three files to be copied fit easily, while the
  // planted 1 MiB file would not, so a room check that counted whatever lies in the folder would
  // refuse this restore.
  tight.disk_space = [](const fs::path&) { return std::optional<std::uint64_t>(platform::DISK_HEADROOM_BYTES + (256u << 10)); };
  auto restored = restore_project_snapshot(opened(p.root), p.ref("s1"), tight);
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_EQ(test_support::read_file(p.root / "Assets/a.txt"), "alpha");
  EXPECT_EQ(test_support::read_file(p.root / "Assets/Sub/b.txt"), "beta!");
  EXPECT_EQ(test_support::read_file(p.root / "Packages/manifest.json"), "{\"dependencies\":{}}");
  // (Folders are structure, recreated as the snapshot holds them; no file
  // of theirs comes along.)
  for (const char* planted : {"Assets/planted.cs", "Assets/Sub/Deeper/planted.txt", "Assets/huge.bin",
                              "ProjectSettings/planted.asset", "Other"}) {
    EXPECT_FALSE(fs::exists(p.root / planted)) << planted;
  }
  EXPECT_TRUE(fs::exists(folder / "Assets/planted.cs")) << "the snapshot is never changed";
}

TEST(ProjectSnapshot, EverySnapshotTakenRestoresToTheSameTree) {
  // Names that a coarse path check would turn away: a backslash, a colon, and dots at the start,
  // middle or end. "..hidden" and "v1..2.txt" contain ".." without being that name. Whatever
  // create accepts, restore has to accept too, or a snapshot could be taken that can never be put
  // back.
  for (const char* name : {"b\\c.txt", "b:c.txt", "v1..2.txt", "..hidden", ".hidden", "trail..", "d.o.t.s/a..b/c.txt",
                           "\xc3\xa9t\xc3\xa9-\xe5\x90\x8d.txt",
                           // Not valid UTF-8 (the manifest names it with U+FFFD):
                           // taken and put back by the bytes of its name.
                           "bad-\xff.txt"}) {
    SCOPED_TRACE(name);
    Project p;
    test_support::write_file(p.root / "Assets" / name, "original");
    const auto before = test_support::tree_contents(p.root / "Assets");
    auto stored = create_project_snapshot(opened(p.root), "s1", kScopes);
    ASSERT_TRUE(stored) << stored.error().message;
    test_support::write_file(p.root / "Assets" / name, "changed");
    test_support::write_file(p.root / "Assets/later.txt", "later");
    auto restored = restore_project_snapshot(opened(p.root), p.ref("s1"));
    ASSERT_TRUE(restored) << restored.error().message;
    // The comparison covers the whole tree, so later.txt must be gone as well. Only the link is
    // taken out of the expectation: it moved to the quarantine with the live scope, and the
    // snapshot has no copy of it.
    auto expected = before;
    expected.erase("link.txt");  // links are never copied
    EXPECT_EQ(test_support::tree_contents(p.root / "Assets"), expected);
  }
}

TEST(ProjectSnapshot, EntryPathsAreJudgedNameByName) {
  // "Assets/..." passes because only the exact names "." and ".." are refused, not names made of
  // dots in general.
  for (const char* good : {"Assets/v1..2.txt", "Assets/b\\c", "Assets/b:c", "Assets/.x", "Assets/...", "a"}) {
    EXPECT_TRUE(validate_snapshot_entry_path(good)) << good;
  }
  // Split at "/", a leading, doubled or trailing slash gives an empty name at the start, middle or
  // end, and that is what refuses "/Assets/a", "Assets//x" and "Assets/". The empty path fails in
  // the same way.
  for (const char* bad : {"", "/Assets/a", "Assets/../x", "../x", "Assets/./x", "Assets//x", "Assets/", ".."}) {
    auto refused = validate_snapshot_entry_path(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message, "invalid snapshot scope");
  }
}

TEST(ProjectSnapshot, ALinkBelowTheRootIsRefusedAndNothingOutsideIsTouched) {
  const struct {
    const char* name;
    const char* link;  // replaced by a link to the outside folder before the step
    std::vector<std::string> scopes;
    bool at_restore;
  } cases[] = {
      {"a scope folder that is a link", "Assets", {"Assets"}, false},
      {"a link on the way to a scope", "Assets", {"Assets/Sub"}, false},
      {"the snapshots folder a link", ".qor/snapshots", kScopes, false},
      {"the recovery folder a link", ".qor/recovery", kScopes, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Project p;
    const fs::path outside = p.dir / "outside";
    test_support::write_file(outside / "user.txt", "the user's own");
    // Gives the outside folder a real Sub, so the scope Assets/Sub would resolve if the link were
    // followed. The refusal then comes from the link and not from a missing folder.
    test_support::write_file(outside / "Sub/deep.txt", "deep");
    // The snapshot has to be taken while the tree is still plain; the link goes in afterwards, so
    // it is the restore that meets it.
    if (c.at_restore) {
      ASSERT_TRUE(create_project_snapshot(opened(p.root), "s1", c.scopes));
    }
    // A fresh project has no `.qor`, and the link needs a parent folder to stand in. For "Assets"
    // the parent path is empty and this is the root itself.
    fs::create_directories(p.root / fs::path(c.link).parent_path());
    std::error_code ec;
    fs::remove_all(p.root / c.link, ec);
    fs::create_directory_symlink(outside, p.root / c.link);
    const auto outside_before = test_support::tree_contents(outside);
    const auto project_before = test_support::tree_contents(p.root / "Assets");

    IoError failed;
    if (c.at_restore) {
      auto restored = restore_project_snapshot(opened(p.root), p.ref("s1"));
      ASSERT_FALSE(restored);
      failed = restored.error();
    } else {
      auto created = create_project_snapshot(opened(p.root), "s1", c.scopes);
      ASSERT_FALSE(created);
      failed = created.error();
    }
    EXPECT_EQ(failed.error_number, ELOOP) << failed.message;
    EXPECT_EQ(test_support::tree_contents(outside), outside_before);
    // In the restore case this shows that the live scope was not moved before the link at the
    // recovery folder was found.
    EXPECT_EQ(test_support::tree_contents(p.root / "Assets"), project_before);
    if (!c.at_restore) {
      // With the snapshots folder linked, this path leads into the outside folder, so it also
      // catches a manifest written through the link.
      EXPECT_FALSE(fs::exists(fs::symlink_status(p.root / ".qor/snapshots/s1/manifest.json")));
    }
  }
  // A link in the place of the quarantine itself is moved aside as a name,
  // and the restore runs without writing through it.
  Project p;
  const fs::path outside = p.dir / "outside";
  test_support::write_file(outside / "user.txt", "the user's own");
  ASSERT_TRUE(create_project_snapshot(opened(p.root), "s1", kScopes));
  fs::create_directories(p.root / ".qor/recovery");
  // Here the link stands at the last name, the quarantine itself, and not on the way to it. It is
  // renamed like any other earlier quarantine, to s1.superseded-7 by the fixed clock, and a real
  // folder is made in its place.
  fs::create_directory_symlink(outside, p.root / ".qor/recovery/s1");
  const auto outside_before = test_support::tree_contents(outside);
  RestoreSurroundings at_7;
  at_7.now_millis = [] { return std::uint64_t{7}; };
  ASSERT_TRUE(restore_project_snapshot(opened(p.root), p.ref("s1"), at_7));
  EXPECT_TRUE(fs::is_symlink(p.root / ".qor/recovery/s1.superseded-7"));
  EXPECT_FALSE(fs::is_symlink(p.root / ".qor/recovery/s1"));
  EXPECT_EQ(test_support::tree_contents(outside), outside_before);
}

TEST(ProjectSnapshot, EveryRestoreCheckLeavesTheProjectUnchanged) {
  using Arrange = std::function<SnapshotRef(Project&)>;
  // `arrange` spoils the fresh snapshot s1, or only the reference to it, and returns the reference
  // the restore is then asked for.
  struct Case {
    const char* what;
    Arrange arrange;
    IoErrorKind kind;
    std::string message;  // empty: the parser's message
  };
  // Wraps a change to the parsed manifest as an Arrange step. `change` is captured by copy because
  // the returned lambda runs long after this call has ended.
  const auto edit = [](std::function<void(SnapshotManifestV1&)> change) {
    return [change](Project& p) {
      SnapshotManifestV1 m = p.read_manifest("s1");
      change(m);
      p.write_manifest("s1", m);
      return p.ref("s1");
    };
  };
  const std::vector<Case> cases = {
      {"another folder", [](Project& p) { return SnapshotRef{"s1", p.root / ".qor/other/s1"}; },
       IoErrorKind::invalid_input, "snapshot is outside this project"},
      {"a missing folder", [](Project& p) { return p.ref("s9"); }, IoErrorKind::invalid_input,
       "snapshot is outside this project"},
      {"a file, not a folder",
       [](Project& p) {
         // The name exists directly in the snapshots folder but is a plain file, so existence
         // alone is not enough to pass.
         test_support::write_file(p.root / ".qor/snapshots/plain", "x");
         return p.ref("plain");
       },
       IoErrorKind::invalid_input, "snapshot is outside this project"},
      {"another id", [](Project& p) { return SnapshotRef{"s2", p.ref("s1").directory}; }, IoErrorKind::invalid_input,
       "snapshot id does not match its directory"},
      {"the empty id", [](Project& p) { return SnapshotRef{"", p.ref("s1").directory}; }, IoErrorKind::invalid_input,
       "snapshot id does not match its directory"},
      {"no manifest",
       [](Project& p) {
         fs::remove(p.manifest("s1"));
         return p.ref("s1");
       },
       IoErrorKind::not_found, "snapshot manifest is missing"},
      {"a manifest that is a link",
       [](Project& p) {
         // The link leads to the intact manifest, so following it would let the restore through.
         // The refusal has the same text as for a missing manifest but the kind `other` instead of
         // not_found.
         fs::rename(p.manifest("s1"), p.root / "elsewhere.json");
         fs::create_symlink(p.root / "elsewhere.json", p.manifest("s1"));
         return p.ref("s1");
       },
       IoErrorKind::other, "snapshot manifest is missing"},
      {"not JSON",
       [](Project& p) {
         test_support::write_file(p.manifest("s1"), "{nope");
         return p.ref("s1");
       },
       IoErrorKind::invalid_data, ""},
      {"version 1", edit([](SnapshotManifestV1& m) { m.schema_version = 1; }), IoErrorKind::invalid_data,
       "unknown snapshot manifest version"},
      {"never verified", edit([](SnapshotManifestV1& m) { m.verified = false; }), IoErrorKind::invalid_data,
       "snapshot was never verified"},
      {"another project",
       edit([](SnapshotManifestV1& m) { m.project_identity = "sha256:" + std::string(64, 'a'); }),
       IoErrorKind::invalid_data, "snapshot belongs to another project"},
      {"moved under another id",
       [](Project& p) {
         // The folder name and the reference now agree on s2; only the id written inside the
         // manifest still says s1, so that field must be compared on its own.
         fs::rename(p.ref("s1").directory, p.ref("s2").directory);
         return p.ref("s2");
       },
       IoErrorKind::invalid_data, "snapshot manifest belongs to another snapshot"},
      {"no scopes", edit([](SnapshotManifestV1& m) { m.scopes.clear(); }), IoErrorKind::invalid_data,
       "snapshot manifest has no scopes"},
      {"a scope outside", edit([](SnapshotManifestV1& m) { m.scopes.push_back("../Outside"); }),
       IoErrorKind::invalid_input, "invalid snapshot scope"},
      {"an entry outside", edit([](SnapshotManifestV1& m) { m.entries.push_back({"/etc/passwd", 1}); }),
       IoErrorKind::invalid_input, "invalid snapshot scope"},
      {"a truncated file",
       [](Project& p) {
         // Leaves 2 bytes where the manifest lists 5. The name is still there, so it is the size
         // that gives the change away.
         test_support::write_file(p.ref("s1").directory / "Assets/a.txt", "al");
         return p.ref("s1");
       },
       IoErrorKind::invalid_data, "snapshot does not match its manifest"},
      {"a listed file missing",
       [](Project& p) {
         fs::remove(p.ref("s1").directory / "Assets/Sub/b.txt");
         return p.ref("s1");
       },
       IoErrorKind::invalid_data, "snapshot does not match its manifest"},
      {"a listed path now a folder",
       [](Project& p) {
         // The listed path still exists but as a folder, so checking for existence would pass. It
         // has to be found as a regular file.
         fs::remove(p.ref("s1").directory / "Assets/a.txt");
         fs::create_directory(p.ref("s1").directory / "Assets/a.txt");
         return p.ref("s1");
       },
       IoErrorKind::invalid_data, "snapshot does not match its manifest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Project p;
    ASSERT_TRUE(create_project_snapshot(opened(p.root), "s1", kScopes));
    // Makes the live tree differ from the snapshot, so that a restore which went ahead despite the
    // damage would show as "alpha" coming back.
    test_support::write_file(p.root / "Assets/a.txt", "changed since");
    const SnapshotRef ref = c.arrange(p);
    // Must come after `arrange`, because a step can itself add files outside the snapshots folder:
    // the linked manifest row leaves elsewhere.json in the root.
    const auto before = project_files(p.root);
    auto refused = restore_project_snapshot(opened(p.root), ref);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, c.kind);
    if (c.message.empty()) {
      // For text that is not JSON the message is the parser's own, so only its mention of a line
      // is required and not its wording.
      EXPECT_NE(refused.error().message.find("line"), std::string::npos) << refused.error().message;
    } else {
      EXPECT_EQ(refused.error().message, c.message);
    }
    EXPECT_EQ(project_files(p.root), before);
    EXPECT_FALSE(fs::exists(p.root / ".qor/recovery"));
  }
}

TEST(ProjectSnapshot, PruneReportsEveryEntryItDoesNotRemoveSilently) {
  Project p;
  const fs::path snapshots = p.root / ".qor/snapshots";
  EXPECT_EQ(prune_project_snapshots(opened(p.root), "keep"), std::vector<std::string>{}) << "no snapshots folder";
  // The "{}" manifests hold no usable snapshot, yet these folders are pruned or kept below like
  // any other: what counts is that the entry is a real folder whose name is an identifier.
  for (const char* id : {"keep", "old-1", "old_2"}) test_support::write_file(snapshots / id / "manifest.json", "{}");
  fs::create_directories(snapshots / "not an id");
  test_support::write_file(snapshots / "plain", "x");
  fs::create_directory_symlink(p.root / "Assets", snapshots / "linked");
  fs::create_directories(snapshots / "bad\xff");

  // A keep id that could never match has to stop the prune. If it were merely compared with the
  // names, nothing would match and every snapshot would be removed, as happens with "gone" further
  // down.
  EXPECT_EQ(prune_project_snapshots(opened(p.root), "a b"),
            std::vector<std::string>{"snapshot id a b is invalid; nothing pruned"});
  EXPECT_TRUE(fs::exists(snapshots / "old-1"));

  std::vector<std::string> lines = prune_project_snapshots(opened(p.root), "keep");
  // Lines come in listing order, which the file system decides, so they are sorted before the
  // comparison.
  std::ranges::sort(lines);
  // "keep" has no line here: the kept snapshot is the one entry passed over silently, while each
  // of the other six is accounted for.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "a snapshot entry with a non-UTF-8 name was left in place",
                       "snapshot entry linked is not a plain directory; left in place",
                       "snapshot entry not an id is not a snapshot identifier; left in place",
                       "snapshot entry plain is not a plain directory; left in place",
                       "snapshot old-1 pruned",
                       "snapshot old_2 pruned",
                   }));
  EXPECT_TRUE(fs::exists(snapshots / "keep/manifest.json"));
  EXPECT_FALSE(fs::exists(snapshots / "old-1"));
  EXPECT_TRUE(fs::exists(p.root / "Assets/a.txt")) << "a link's target is never removed";

  // A keep id without a folder removes every snapshot folder.
  lines = prune_project_snapshots(opened(p.root), "gone");
  // Counts the one line instead of comparing the whole list, because the odd entries left in place
  // are reported again on each prune.
  EXPECT_EQ(std::ranges::count(lines, std::string("snapshot keep pruned")), 1);
  EXPECT_FALSE(fs::exists(snapshots / "keep"));
}


// A link at `.qor` or `.qor/snapshots` to a user's folder whose sub-folders
// have names that pass as snapshot identifiers: the prune reports the folder
// unreadable and removes nothing behind the link.
TEST(ProjectSnapshot, PruneNeverFollowsALinkOnTheWay) {
  for (const char* link : {".qor", ".qor/snapshots"}) {
    SCOPED_TRACE(link);
    Project p;
    const fs::path outside = p.dir / "outside";
    // The outside folder has something to lose in both rounds. With `.qor/snapshots` linked,
    // "thesis" and "snapshots" would pass as snapshot ids; with `.qor` linked, "photos" would be
    // found one level further down.
    test_support::write_file(outside / "thesis/chapter-1.txt", "the user's own");
    test_support::write_file(outside / "snapshots/photos/a.jpg", "jpeg");
    fs::create_directories((p.root / link).parent_path());
    fs::create_directory_symlink(outside, p.root / link);
    const auto before = test_support::tree_contents(outside);
    EXPECT_EQ(prune_project_snapshots(opened(p.root), "keep"),
              std::vector<std::string>{"snapshot directory unreadable: " + os_error_text(ELOOP)});
    EXPECT_EQ(test_support::tree_contents(outside), before);
  }
}

// A name that is not UTF-8, as Linux allows: copied and checked by its
// bytes, listed in the manifest in its text form.
TEST(ProjectSnapshot, NamesThatAreNotUtf8AreCopiedAndCheckedAsBytes) {
  Project p;
  test_support::write_file(p.root / "Assets/caf\xe9.txt", "latin-1 name");
  test_support::write_file(p.root / "Assets/d\xff/inner.txt", "in a folder");
  auto stored = create_project_snapshot(opened(p.root), "s1", kScopes);
  ASSERT_TRUE(stored) << stored.error().message;
  // The bytes 0xe9 and 0xff each become one U+FFFD in the listed path, while the sizes are those
  // of the contents (12 and 11 bytes). Different bad names can turn into the same text, so the
  // copy itself cannot be made by the listed path.
  EXPECT_EQ(entry_paths(stored->entries),
            (std::vector<std::string>{"Assets/Sub/b.txt:5", "Assets/a.txt:5", "Assets/caf\uFFFD.txt:12",
                                      "Assets/d\uFFFD/inner.txt:11"}));
  EXPECT_EQ(p.read_manifest("s1").entries, stored->entries);
  // On disk the copy has the raw byte in its name, not the replacement character.
  EXPECT_EQ(test_support::read_file(p.root / ".qor/snapshots/s1/Assets/caf\xe9.txt"), "latin-1 name");
  EXPECT_EQ(test_support::read_file(p.root / ".qor/snapshots/s1/Assets/d\xff/inner.txt"), "in a folder");
}

// Whether the entry `name` of `parent` is, or holds, a folder without its
// owner's write permission; looked at through descriptors, as the removal is.
bool holds_locked_folder(const support::BeneathDir& parent, std::string_view name) {
  auto st = parent.status(name);
  // A failed look, a name that is not there and anything other than a folder all count as not
  // locked, leaving the real removal to deal with them.
  if (!st || !st->has_value() || !S_ISDIR((*st)->st_mode)) return false;
  if (((*st)->st_mode & S_IWUSR) == 0) return true;
  auto folder = parent.open_folder(name);
  // If the folder cannot be opened, `entries` is an empty list and not an error; the `folder &&`
  // in the return then makes the answer false. A folder the owner may not write has already been
  // answered before this point.
  auto entries = folder ? folder->list() : std::expected<std::vector<support::BeneathEntry>, support::BeneathError>{};
  // Descends only into entries listed as folders. A link has another type, so a locked folder
  // behind one is not counted.
  return folder && entries && std::ranges::any_of(*entries, [&](const support::BeneathEntry& entry) {
           return entry.type == support::BeneathEntryType::folder && holds_locked_folder(*folder, entry.name);
         });
}

// Fails as the system does for a user who is refused by a folder without
// write permission, whatever user runs the tests.
std::expected<void, IoError> permission_honouring_removal(const support::BeneathDir& parent, std::string_view name) {
  // Root can delete from a folder whatever its mode bits say, so in a test run as root the refusal
  // would never come from the system. Raising EACCES here makes the retry path run for any user.
  if (holds_locked_folder(parent, name))
    return std::unexpected(io_error_from_errno("remove", parent.path() / std::string(name), EACCES));
  return remove_tree_recursively(parent, name);
}

TEST(RemoveDirectoryTree, ARefusedRemovalGivesFoldersWritePermissionBackAndTriesAgain) {
  test_support::TempDir dir;
  const fs::path folder = dir / "tree";
  test_support::write_file(folder / "a/b/file.txt", "x");
  test_support::write_file(folder / "c/file.txt", "y");
  fs::create_directory_symlink(dir / "outside", folder / "link");
  fs::create_directories(dir / "outside/locked");
  fs::permissions(folder / "a/b", fs::perms::owner_read | fs::perms::owner_exec);
  // With no permissions at all an ordinary user cannot even list this folder, so it is a harder
  // case than a/b, which can be read but not written.
  fs::permissions(folder / "c", fs::perms::none);
  fs::permissions(dir / "outside/locked", fs::perms::owner_read | fs::perms::owner_exec);

  // Shows that one plain try does fail on this tree. Without it, the success on the next line
  // could mean that no retry was ever needed.
  ASSERT_FALSE(permission_honouring_removal(opened(dir.path()), "tree"));
  EXPECT_TRUE(remove_directory_tree(opened(dir.path()), "tree", permission_honouring_removal));
  EXPECT_FALSE(fs::exists(folder));
  // The locked folder is reachable only through the link in the tree, so unchanged permissions
  // show that the pass giving write permission back did not follow it.
  EXPECT_EQ(fs::status(dir / "outside/locked").permissions() & fs::perms::owner_write, fs::perms::none)
      << "nothing behind a link is touched";

  // Through a prune: the snapshot is removed on the second try.
  Project p;
  ASSERT_TRUE(create_project_snapshot(opened(p.root), "s1", kScopes));
  // Sub holds b.txt, and deleting a file needs write permission on the folder that holds it, so
  // the first try is refused.
  fs::permissions(p.root / ".qor/snapshots/s1/Assets/Sub", fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_EQ(prune_project_snapshots(opened(p.root), "s2", permission_honouring_removal),
            std::vector<std::string>{"snapshot s1 pruned"});
}

// `.qor` swapped for a link to a user's tree of the same shape while the
// first removal runs: the retry works from the folders it opened before and
// gives no folder behind the link new permissions.
TEST(RemoveDirectoryTree, TheRetryNeverFollowsALinkSwappedIn) {
  Project p;
  ASSERT_TRUE(create_project_snapshot(opened(p.root), "s1", kScopes));
  const fs::path outside = p.dir / "outside";
  // Mirrors the path to the locked folder in the snapshot. If the retry looked the path up again
  // by name, it would land here and make this folder writable.
  fs::create_directories(outside / "snapshots/s1/Assets/Sub");
  fs::permissions(outside / "snapshots/s1/Assets/Sub", fs::perms::owner_read | fs::perms::owner_exec);
  fs::permissions(p.root / ".qor/snapshots/s1/Assets/Sub", fs::perms::owner_read | fs::perms::owner_exec);
  bool swapped = false;
  const RecursiveRemoval swapping = [&](const support::BeneathDir& parent, std::string_view name) {
    // The swap is done on the first call only. The retry calls the same function, and a second
    // rename would set aside the link instead of the real folder.
    if (!swapped) {
      swapped = true;
      // Renaming moves the real `.qor` but leaves open descriptors valid, so `parent` still refers
      // to the original snapshots folder, now under "aside".
      fs::rename(p.root / ".qor", p.dir / "aside");
      fs::create_directory_symlink(outside, p.root / ".qor");
    }
    return permission_honouring_removal(parent, name);
  };
  EXPECT_EQ(prune_project_snapshots(opened(p.root), "s2", swapping), std::vector<std::string>{"snapshot s1 pruned"});
  EXPECT_EQ(fs::status(outside / "snapshots/s1/Assets/Sub").permissions() & fs::perms::owner_write, fs::perms::none);
  EXPECT_FALSE(fs::exists(p.dir / "aside/snapshots/s1")) << "the folder opened first is the one removed";
}

TEST(RemoveDirectoryTree, ARemovalThatKeepsFailingIsReported) {
  test_support::TempDir dir;
  const fs::path folder = dir / "tree";
  test_support::write_file(folder / "a/file.txt", "x");
  int calls = 0;
  const RecursiveRemoval always_refused = [&calls](const support::BeneathDir& parent,
                                                   std::string_view name) -> std::expected<void, IoError> {
    ++calls;
    return std::unexpected(io_error_from_errno("remove", parent.path() / std::string(name), EBUSY));
  };
  auto failed = remove_directory_tree(opened(dir.path()), "tree", always_refused);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().error_number, EBUSY);
  // Exactly two calls: the first try and one more after permissions were given back. A removal
  // that goes on failing is reported and not tried for ever.
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(fs::exists(folder / "a/file.txt"));

  // A removal that reports a failure but leaves nothing behind succeeded.
  const RecursiveRemoval removes_then_fails = [](const support::BeneathDir& parent,
                                                 std::string_view name) -> std::expected<void, IoError> {
    fs::remove_all(parent.path() / std::string(name));
    return std::unexpected(io_error_from_errno("remove", parent.path() / std::string(name), EIO));
  };
  // The error is overruled by the result: the name is gone, so the removal counts as done even
  // though the function reported EIO both for it and for nothing left behind.
  EXPECT_TRUE(remove_directory_tree(opened(dir.path()), "tree", removes_then_fails));

  Project p;
  ASSERT_TRUE(create_project_snapshot(opened(p.root), "s1", kScopes));
  const auto lines = prune_project_snapshots(opened(p.root), "s2", always_refused);
  ASSERT_EQ(lines.size(), 1u);
  // The prune itself does not fail. The error becomes the tail of the snapshot's line, with the
  // full path and the system's text, so the user can tell which folder is stuck and why.
  EXPECT_EQ(lines[0], "snapshot s1 could not be pruned: remove " + (p.root / ".qor/snapshots/s1").string() + ": " +
                          std::strerror(EBUSY));
}

TEST(CopyTreeBetween, CopiesFilesAndFoldersOnlyKeepingModesAndTimes) {
  test_support::TempDir dir;
  const fs::path source = dir / "source";
  test_support::write_file(source / "run.sh", "#!/bin/sh\n");
  fs::permissions(source / "run.sh", fs::perms::owner_all);
  test_support::write_file(source / "deep/er/data.bin", std::string(200'000, 'd'));
  fs::create_symlink(source / "run.sh", source / "link");
  // Opening a pipe for reading normally blocks until something writes to it, so a copy that did
  // not check the type first would hang here instead of failing.
  ASSERT_EQ(::mkfifo((source / "pipe").c_str(), 0644), 0);
  // The file already in the target is 21 bytes long and its replacement 10. Without cutting the
  // old file short, the last 11 bytes would stay after the new text.
  test_support::write_file(dir / "target/run.sh", "older and longer text");

  ASSERT_TRUE(copy_tree_between(opened(source), opened(dir / "target")));
  EXPECT_EQ(test_support::read_file(dir / "target/run.sh"), "#!/bin/sh\n");
  EXPECT_EQ(fs::status(dir / "target/run.sh").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::last_write_time(dir / "target/deep/er/data.bin"), fs::last_write_time(source / "deep/er/data.bin"));
  EXPECT_EQ(test_support::read_file(dir / "target/deep/er/data.bin").size(), 200'000u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "target/link")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "target/pipe")));

  // A folder where a file must go: the copy fails with the system's error.
  fs::create_directories(dir / "blocked/run.sh/inside");
  // run.sh in this target is a folder with something in it. This copy may overwrite files, but it
  // does not clear a folder out of the way.
  auto blocked = copy_tree_between(opened(source), opened(dir / "blocked"));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().error_number, EISDIR);
}

// The copy into a folder it made itself creates every name exclusively: it
// copies as the other copy does, and what another writer managed to plant
// in the new folder (a link out, a hard link to a file outside) refuses the
// copy with EEXIST rather than being written through or followed.
TEST(CopyTreeIntoNew, CreatesEveryNameExclusivelyAndNeverWritesThroughOne) {
  test_support::TempDir dir;
  const fs::path source = dir / "source";
  test_support::write_file(source / "run.sh", "#!/bin/sh\n");
  fs::permissions(source / "run.sh", fs::perms::owner_all);
  test_support::write_file(source / "deep/er/data.bin", std::string(200'000, 'd'));
  test_support::write_file(source / "skipped.txt", "left out");
  fs::create_symlink(source / "run.sh", source / "link");
  ASSERT_EQ(::mkfifo((source / "pipe").c_str(), 0644), 0);
  support::BeneathDir parent = opened(dir.path());
  auto target = parent.make_new_folder("target");
  ASSERT_TRUE(target);
  // The filter is given the path relative to the source folder and answers whether to take it;
  // skipped.txt is the one name it turns down here.
  ASSERT_TRUE(copy_tree_into_new(opened(source), *target, [](std::string_view relative) {
    return relative != "skipped.txt";
  }));
  EXPECT_EQ(test_support::read_file(dir / "target/run.sh"), "#!/bin/sh\n");
  EXPECT_EQ(fs::status(dir / "target/run.sh").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::last_write_time(dir / "target/deep/er/data.bin"), fs::last_write_time(source / "deep/er/data.bin"));
  EXPECT_EQ(test_support::read_file(dir / "target/deep/er/data.bin").size(), 200'000u);
  for (const char* absent : {"skipped.txt", "link", "pipe"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "target" / absent))) << absent;
  }
  // A second call for the same name must fail, since the exclusive copy relies on starting in a
  // folder that nobody else had before.
  EXPECT_FALSE(parent.make_new_folder("target")) << "a folder that stands there is not new";

  test_support::write_file(dir / "outside/user.txt", "the user's own");
  // The hard link is the hardest row: it looks like an ordinary file, so refusing to follow links
  // would not stop a write into user.txt. Only insisting on creating the name does, and it stops
  // the other two as well.
  const struct {
    const char* what;
    std::function<void(const fs::path&)> plant;
  } planted[] = {
      {"a hard link to a file outside", [&](const fs::path& t) { fs::create_hard_link(dir / "outside/user.txt", t / "run.sh"); }},
      {"a link to a file outside", [&](const fs::path& t) { fs::create_symlink(dir / "outside/user.txt", t / "run.sh"); }},
      {"a link to a folder outside", [&](const fs::path& t) { fs::create_directory_symlink(dir / "outside", t / "deep"); }},
  };
  for (const auto& c : planted) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    // make_new_folder refuses a name that exists, so the folder of the previous row has to go
    // first. remove_all deletes the links planted in it and not what they lead to.
    fs::remove_all(dir / "fresh", ec);
    auto fresh = parent.make_new_folder("fresh");
    ASSERT_TRUE(fresh);
    c.plant(dir / "fresh");
    auto refused = copy_tree_into_new(opened(source), *fresh);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().error_number, EEXIST) << refused.error().message;
    EXPECT_EQ(test_support::read_file(dir / "outside/user.txt"), "the user's own");
    // In the third row "deep" leads to the outside folder, and a copy that went through it would
    // add er/data.bin there without changing user.txt. The count catches what the byte check
    // cannot.
    EXPECT_EQ(test_support::tree_contents(dir / "outside").size(), 1u);
  }
}

}  // namespace
}  // namespace qor::orchestrator::project_snapshot_test
