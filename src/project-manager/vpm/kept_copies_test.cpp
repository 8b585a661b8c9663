// What the installer takes out of a project's Packages/: deleted only when
// it is exactly what the installer put there, else kept and named, by every
// route, whatever the user and the source changed, and across kills.

#include "project-manager/vpm/kept_copies.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "project-manager/vpm/local_packages.h"
#include "project-manager/vpm/vpm_changes.h"
#include "project-manager/vpm/vpm_changes_test_util.h"
#include "project-manager/vpm/vpm_resolve.h"
#include "project-manager/vpm/vpm_test_util.h"

namespace qor::pm::vpm::kept_copies_test {
namespace {

using testing::param;
using testing::read_file;
using testing::Scratch;
using testing::write_file;

const std::string kId = "com.user.widget";

// Every entry below `folder` (links not followed) with what it is: a
// file's bytes and mode, a link's target, a folder's mode.
std::map<std::string, std::string> entries_below(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().lexically_relative(folder).generic_string();
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    const std::string mode = std::to_string(st.st_mode & 07777);
    if (it->is_symlink()) {
      out[name] = "link " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[name] = "folder " + mode;
    } else {
      out[name] = "file " + mode + " " + read_file(it->path());
    }
  }
  return out;
}

// The user's own package, registered by its folder, and a project.
class WidgetProject {
 public:
  WidgetProject() {
    write_file(vpm_settings_path(work_ / "home"), R"({"hideOfficialRepo":true,"hideCuratedRepo":true})");
    backend_.emplace(vpm_backend_open(named(work_ / "home")).value());
    make_source();
    fs::create_directories(project_ / "Packages");
    fs::create_directories(project_ / "Assets" / "Shared");
    EXPECT_TRUE(vpm_register_local_package(*backend_, source_.string()));
  }
  void make_source() {
    write_file(source_ / "package.json", R"({"name":"com.user.widget","version":"1.0.0"})");
    write_file(source_ / "Runtime" / "w.cs", "// 1\n");
    write_file(source_ / "Runtime" / "w.cs.meta", "guid: 1");
    write_file(source_ / "Runtime" / "Kit" / "tune.txt", "tune 1");
  }
  // Preview and apply; the items previewed ("" for none), or the error.
  std::string install(std::optional<std::string> version = std::string("1.0.0")) {
    auto preview = vpm_preview_changes(*backend_, named(project_), {{kId, version}});
    if (!preview) return preview.error().code;
    std::string items;
    for (const auto& item : preview->items) items += item.package_id + "@" + item.version.value_or("") + " ";
    auto applied = vpm_apply_changes(*backend_, named(project_), {{kId, version}}, preview->digest);
    if (!applied) return applied.error().code + " " + param(applied.error(), "reason");
    answer_ = *applied;
    return items;
  }
  std::string remove() {
    auto preview = vpm_preview_removal(*backend_, named(project_), {kId});
    if (!preview) return preview.error().code;
    auto removed = vpm_remove_packages(*backend_, named(project_), {kId}, preview->digest);
    if (!removed) return removed.error().code + " " + param(removed.error(), "reason");
    answer_ = *removed;
    return "removed";
  }
  // The folders the last answer named as kept.
  std::vector<fs::path> kept() const {
    std::vector<fs::path> out;
    const auto it = answer_.find("keptCopies");
    if (it == answer_.end()) return out;
    for (const auto& entry : *it) out.emplace_back(entry["folder"].get<std::string>());
    return out;
  }
  // What is left below .qor/kept-packages (slots and markers).
  std::vector<std::string> kept_store() const {
    std::vector<std::string> out;
    const fs::path store = project_ / ".qor" / "kept-packages";
    if (!fs::exists(store)) return out;
    for (const auto& entry : fs::directory_iterator(store)) out.push_back(entry.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path copy() const { return project_ / "Packages" / kId; }

  Scratch work_;
  std::optional<VpmBackend> backend_;
  fs::path source_ = work_ / "widget";
  fs::path project_ = work_ / "Project";
  support::json::Value answer_;
};

struct UserChange {
  const char* name;
  std::function<void(const fs::path&)> apply;  // to the project's copy
  bool users;  // whether it is a change of the user's (kept), not the editor's
};
const std::vector<UserChange>& user_changes() {
  static const std::vector<UserChange> changes = {
      {"none", [](const fs::path&) {}, false},
      {".meta only",
       [](const fs::path& copy) {
         write_file(copy / "Runtime.meta", "guid: 9");
         write_file(copy / "Runtime" / "Kit.meta", "guid: 8");
       },
       false},
      {"edited", [](const fs::path& copy) { write_file(copy / "Runtime" / "Kit" / "tune.txt", "mine"); }, true},
      {"added", [](const fs::path& copy) { write_file(copy / "Runtime" / "my-extra.txt", "extra"); }, true},
      {"removed", [](const fs::path& copy) { fs::remove(copy / "Runtime" / "w.cs"); }, true},
      {"a link added",
       [](const fs::path& copy) { fs::create_directory_symlink("../../../Assets/Shared", copy / "Runtime" / "Shared"); },
       true},
      {"a mode changed", [](const fs::path& copy) { fs::permissions(copy / "Runtime" / "Kit", fs::perms(0700)); }, true},
  };
  return changes;
}

struct SourceChange {
  const char* name;
  std::function<void(WidgetProject&)> apply;
  bool installs;  // whether the next install puts a new build there
};

// Every route that takes the copy out of Packages/ × every change of the
// user's × every change of the source: the copy is installed again only
// when the source's content changed; whatever leaves Packages/ is deleted
// only when it is what the installer put there (no change, or the editor's
// .meta files), else it is kept, holding every entry the user left, and
// named in the answer; nothing is left unnamed.
TEST(KeptCopiesTest, EveryRouteKeepsWhatTheUserChanged) {
  const std::vector<SourceChange> sources = {
      {"none", [](WidgetProject&) {}, false},
      {"the same bytes written again",
       [](WidgetProject& t) {
         write_file(t.source_ / "Runtime" / "w.cs", "// 1\n");
         write_file(t.source_ / "Runtime" / "Kit" / "tune.txt", "tune 1");
       },
       false},
      {"rebuilt identical",
       [](WidgetProject& t) {
         fs::remove_all(t.source_);
         t.make_source();
       },
       false},
      {"changed", [](WidgetProject& t) { write_file(t.source_ / "Runtime" / "w.cs", "// 2\n"); }, true},
  };
  for (const char* route : {"applyInstall", "applyRemove"}) {
    for (const UserChange& user : user_changes()) {
      for (const SourceChange& source : sources) {
        SCOPED_TRACE(std::string(route) + ", user: " + user.name + ", source: " + source.name);
        WidgetProject t;
        ASSERT_EQ(t.install(), kId + "@1.0.0 ");
        user.apply(t.copy());
        const auto users = entries_below(t.copy());
        source.apply(t);
        if (std::string(route) == "applyInstall") {
          EXPECT_EQ(t.install(), source.installs ? kId + "@1.0.0 " : "");
          if (!source.installs) {
            EXPECT_EQ(entries_below(t.copy()), users);
            EXPECT_TRUE(t.kept().empty());
            EXPECT_TRUE(t.kept_store().empty());
            continue;
          }
          EXPECT_EQ(read_file(t.copy() / "Runtime" / "w.cs"), "// 2\n");
        } else {
          ASSERT_EQ(t.remove(), "removed");
          EXPECT_FALSE(fs::exists(t.copy()));
        }
        const auto kept = t.kept();
        if (!user.users) {
          EXPECT_TRUE(kept.empty()) << support::json::write_compact(t.answer_);
          EXPECT_TRUE(t.kept_store().empty());
          continue;
        }
        ASSERT_EQ(kept.size(), 1u) << support::json::write_compact(t.answer_);
        EXPECT_EQ(t.answer_["keptCopies"][0]["packageId"], kId);
        EXPECT_EQ(entries_below(kept[0]), users);
        // Named: no marker is left for a later answer.
        EXPECT_EQ(t.kept_store(), std::vector<std::string>{kept[0].parent_path().filename()});
      }
    }
  }
}

// The resolve replaces a copy that is not at its locked version: the
// user's copy is kept and named in its outcome.
TEST(KeptCopiesTest, TheResolveKeepsACopyItReplaces) {
  WidgetProject t;
  ASSERT_EQ(t.install(), kId + "@1.0.0 ");
  write_file(t.copy() / "package.json", R"({"name":"com.user.widget","version":"0.9.0"})");
  write_file(t.copy() / "Runtime" / "my-extra.txt", "extra");
  const auto users = entries_below(t.copy());
  auto resolved = vpm_resolve_project(*t.backend_, named(t.project_));
  ASSERT_TRUE(resolved) << param(resolved.error(), "reason");
  ASSERT_EQ(resolved->installed.size(), 1u);
  ASSERT_EQ(resolved->kept_copies.size(), 1u);
  EXPECT_EQ(resolved->kept_copies[0].package_id, kId);
  EXPECT_EQ(entries_below(t.project_ / resolved->kept_copies[0].folder), users);
  EXPECT_EQ(read_file(t.copy() / "package.json"), read_file(t.source_ / "package.json"));
}

// A package locked but no longer reached ("Unused") and legacy folders and
// files leave their places for kept slots too, named; the folder the
// installer put there and nobody changed goes.
TEST(KeptCopiesTest, UnusedAndLegacyEntriesAreKeptAndNamed) {
  WidgetProject t;
  ASSERT_EQ(t.install(), kId + "@1.0.0 ");
  // The user's own package, locked but not a dependency.
  write_file(t.project_ / "Packages" / "com.user.mine" / "package.json", R"({"name":"com.user.mine","version":"1.0.0"})");
  write_file(t.project_ / "Packages" / "com.user.mine" / "Runtime" / "mine.cs", "// mine\n");
  auto manifest = support::json::parse(read_file(t.project_ / "Packages" / "vpm-manifest.json")).value();
  manifest["locked"]["com.user.mine"] = support::json::Value::object();
  manifest["locked"]["com.user.mine"]["version"] = "1.0.0";
  write_file(t.project_ / "Packages" / "vpm-manifest.json", support::json::write_pretty(manifest));
  const auto mine = entries_below(t.project_ / "Packages" / "com.user.mine");
  // The install of the same version plans the Unused removal.
  ASSERT_EQ(t.install(), "com.user.mine@ ");
  EXPECT_FALSE(fs::exists(t.project_ / "Packages" / "com.user.mine"));
  ASSERT_EQ(t.kept().size(), 1u);
  EXPECT_EQ(t.answer_["keptCopies"][0]["packageId"], "com.user.mine");
  EXPECT_EQ(entries_below(t.kept()[0]), mine);

  // Legacy: a package declaring a folder and a file it replaces.
  write_file(t.source_ / "package.json",
             R"({"name":"com.user.widget","version":"1.0.0","legacyFolders":{"Assets/OldKit":""},)"
             R"("legacyFiles":{"Assets/old.txt":""}})");
  write_file(t.project_ / "Assets" / "OldKit" / "a.cs", "old kit");
  write_file(t.project_ / "Assets" / "old.txt", "old file");
  ASSERT_EQ(t.install(), kId + "@1.0.0 ");
  EXPECT_FALSE(fs::exists(t.project_ / "Assets" / "OldKit"));
  EXPECT_FALSE(fs::exists(t.project_ / "Assets" / "old.txt"));
  std::map<std::string, std::string> legacy;
  for (const auto& entry : t.answer_["keptCopies"]) {
    ASSERT_TRUE(entry.contains("legacyPath")) << support::json::write_compact(t.answer_);
    legacy[entry["legacyPath"].get<std::string>()] = entry["folder"].get<std::string>();
  }
  ASSERT_EQ(legacy.size(), 2u);
  EXPECT_EQ(read_file(fs::path(legacy["Assets/OldKit"]) / "a.cs"), "old kit");
  EXPECT_EQ(read_file(legacy["Assets/old.txt"]), "old file");
}

// A change killed at the hold right after the old copy moved into its slot
// (a replacement's exchange, a removal's move): the next change of the
// project, whatever it is, settles and names the copy the killed one could
// not; a copy that was the installer's own goes without being named.
// A slot given up by a change is removed only while it holds nothing, or
// only its own new build: whatever else stands in it stays, marked, for
// the next answer to name.
TEST(KeptCopiesTest, ASlotGivenUpKeepsWhatIsNotTheChangesOwn) {
  Scratch dir;
  fs::create_directories(dir.path() / "Packages");
  const auto root = support::BeneathDir::open_root(named(dir.path()));
  ASSERT_TRUE(root);
  const fs::path keep = dir.path() / kKeptCopiesFolder;
  const auto slots = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(keep)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };

  // Empty: it goes with its marker.
  auto empty = make_kept_slot(*root, kId, kId, "");
  ASSERT_TRUE(empty) << empty.error();
  drop_kept_slot(*empty);
  EXPECT_TRUE(slots().empty());

  // Something moved in after all: kept, and named by the next answer.
  auto filled = make_kept_slot(*root, kId, kId, "");
  ASSERT_TRUE(filled) << filled.error();
  write_file(keep / filled->slot.name / kId / "mine.cs", "// the user's\n");
  drop_kept_slot(*filled);
  EXPECT_EQ(slots(), (std::vector<std::string>{filled->slot.name, filled->slot.name + ".unnamed"}));
  std::vector<KeptCopy> kept;
  settle_unnamed(*root, kept);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].folder, filled->place());
  forget_named(*root, kept);
  fs::remove_all(keep);

  // The change's own build goes; a folder put in its place stays.
  fs::create_directories(dir.path() / "build");
  const auto build = root->open_folder("build");
  ASSERT_TRUE(build);
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "own build");
    auto slot = make_kept_slot(*root, kId, kId, "");
    ASSERT_TRUE(slot) << slot.error();
    if (replaced) {
      write_file(keep / slot->slot.name / kId / "theirs.cs", "// not ours\n");
    } else {
      ASSERT_TRUE(root->rename("build", slot->place()));
    }
    drop_slot_of_own_build(*slot, *build);
    EXPECT_EQ(fs::exists(keep / slot->slot.name / kId), replaced);
    EXPECT_EQ(fs::exists(keep / (slot->slot.name + ".unnamed")), replaced);
  }
}

TEST(KeptCopiesTest, AKillAtAnyHoldLeavesTheCopyNamedByTheNextAnswer) {
  struct Case {
    const char* hold;
    bool users_edit;
  };
  for (const Case c : {Case{"vpm-package-replaced", true}, Case{"vpm-package-replaced", false},
                       Case{"vpm-removal-moved", true}, Case{"vpm-removal-moved", false}}) {
    SCOPED_TRACE(std::string(c.hold) + (c.users_edit ? ", edited" : ", untouched"));
    WidgetProject t;
    ASSERT_EQ(t.install(), kId + "@1.0.0 ");
    if (c.users_edit) write_file(t.copy() / "Runtime" / "Kit" / "tune.txt", "mine");
    const auto users = entries_below(t.copy());
    const bool replacing = std::string(c.hold) == "vpm-package-replaced";
    if (replacing) write_file(t.source_ / "Runtime" / "w.cs", "// 2\n");
    const fs::path holds = t.work_ / "holds";
    fs::create_directories(holds);
    ASSERT_EQ(::mkfifo((holds / c.hold).c_str(), 0600), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::setenv("QOR_TEST_HOLD_FOLDER", holds.c_str(), 1);
      const std::string done = replacing ? t.install() : t.remove();
      ::_exit(done.empty() ? 1 : 0);
    }
    ASSERT_GT(child, 0);
    // The writing end opens once the child waits at the hold; then it is
    // killed there. A child that ends without reaching it fails the case.
    int fifo = -1;
    bool ended = false;
    while (fifo < 0 && !ended) {
      fifo = ::open((holds / c.hold).c_str(), O_WRONLY | O_NONBLOCK);
      if (fifo < 0) {
        ended = ::waitpid(child, nullptr, WNOHANG) == child;
        ::usleep(1000);
      }
    }
    ::kill(child, SIGKILL);
    if (!ended) ::waitpid(child, nullptr, 0);
    if (fifo >= 0) ::close(fifo);
    ASSERT_FALSE(ended) << "the change ended without reaching " << c.hold;
    fs::remove(holds / c.hold);

    // The next change of the project: an install with nothing to install.
    ASSERT_EQ(t.install(replacing ? std::optional<std::string>("1.0.0") : std::optional<std::string>()),
              replacing ? "" : kId + "@1.0.0 ");
    const auto kept = t.kept();
    if (!c.users_edit) {
      EXPECT_TRUE(kept.empty()) << support::json::write_compact(t.answer_);
      EXPECT_TRUE(t.kept_store().empty());
      continue;
    }
    ASSERT_EQ(kept.size(), 1u) << support::json::write_compact(t.answer_);
    EXPECT_EQ(entries_below(kept[0]), users);
    // Named once: the answer after says nothing more of it.
    ASSERT_EQ(t.install(), "");
    EXPECT_TRUE(t.kept().empty());
    EXPECT_EQ(entries_below(kept[0]), users);
  }
}

}  // namespace
}  // namespace qor::pm::vpm::kept_copies_test
