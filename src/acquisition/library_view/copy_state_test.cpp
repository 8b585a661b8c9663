// The stored-copy check on real trees (files, folders, links, a sibling
// folder sharing the root's name, errors other than not-found) and the
// storage summary of a group of copies.

#include "acquisition/library_view/copy_state.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/json/json.h"
#include "tests/support/temp_dir.h"

namespace qor::acquisition::copy_state_test {
namespace {

namespace fs = std::filesystem;
using bdl::ArtifactRole;
using bdl::LibraryCopyEvidence;
using test_support::TempDir;
using test_support::write_file;

LibraryCopyEvidence at(const fs::path& path, std::uint64_t size) {
  LibraryCopyEvidence r;
  r.copy_id = path.filename().string();
  r.stored_path = path.string();
  r.size_bytes = size;
  return r;
}

TEST(StoredCopyState, RealTrees) {
  TempDir dir;
  const fs::path root = dir / "w";
  dir.write("w/i/five", "12345");
  dir.write("w/i/empty", "");
  dir.write("w2/i/five", "12345");
  dir.write("outside/five", "12345");
  fs::create_directories(root / "i" / "folder");
  fs::create_symlink(root / "i" / "five", root / "i" / "link");
  fs::create_symlink(dir / "outside", root / "out");   // a parent link leading outside
  fs::create_symlink(root / "i", root / "in");         // a parent link staying inside
  fs::create_symlink(root / "loop", root / "loop");    // resolving it never ends
  struct Case {
    fs::path path;
    std::uint64_t size;
    std::string_view state;
  };
  const Case cases[] = {
      {root / "i" / "five", 5, COPY_PRESENT},
      {root / "i" / "five", 4, COPY_CHANGED},
      {root / "i" / "five", 6, COPY_CHANGED},
      {root / "i" / "empty", 0, COPY_PRESENT},
      {root / "i" / "gone", 5, COPY_MISSING},
      {root / "nowhere" / "gone", 5, COPY_MISSING},
      {root / "i" / "five" / "below", 5, COPY_MISSING},  // ENOTDIR
      {root / "i" / "folder", 0, COPY_UNREADABLE},
      {root / "i" / "link", 5, COPY_UNREADABLE},
      {dir / "w2" / "i" / "five", 5, COPY_UNREADABLE},
      {root / "out" / "five", 5, COPY_UNREADABLE},
      // A link on the way is never followed, wherever it leads.
      {root / "in" / "five", 5, COPY_UNREADABLE},
      {root / "in" / "five", 7, COPY_UNREADABLE},
      {root / "loop" / "x", 5, COPY_UNREADABLE},                     // ELOOP
      {root / "i" / std::string(300, 'n'), 5, COPY_UNREADABLE},      // ENAMETOOLONG
  };
  for (const auto& c : cases) {
    EXPECT_EQ(observe_stored_copy_state(support::RootName::named(root), at(c.path, c.size)), c.state) << c.path << " " << c.size;
  }
  // The root given through a link or with a trailing separator is the same
  // root once resolved.
  fs::create_symlink(root, dir / "w-link");
  EXPECT_EQ(observe_stored_copy_state(support::RootName::named(dir / "w-link"), at(root / "i" / "five", 5)), COPY_PRESENT);
  EXPECT_EQ(observe_stored_copy_state(support::RootName::named(root.string() + "/"), at(root / "i" / "five", 5)), COPY_PRESENT);
  // Without a root a copy below it is missing; one elsewhere is unreadable.
  const auto no_root = support::RootName::named(dir / "no-root");
  EXPECT_EQ(observe_stored_copy_state(no_root, at(root / "i" / "five", 5)), COPY_UNREADABLE);
  EXPECT_EQ(observe_stored_copy_state(no_root, at(dir / "no-root" / "i" / "gone", 5)), COPY_MISSING);

  // One state per copy id; a later row with the same id wins.
  auto first = at(root / "i" / "five", 5);
  auto second = at(root / "i" / "gone", 5);
  second.copy_id = first.copy_id;
  const std::vector rows{first, at(root / "i" / "empty", 0), second};
  const auto states = observe_copy_states(support::RootName::named(root), rows);
  EXPECT_EQ(states.at(0), COPY_MISSING);
  EXPECT_EQ(states.of(rows[0]), COPY_MISSING);
  EXPECT_EQ(states.at(1), COPY_PRESENT);
  EXPECT_EQ(states.at(2), COPY_MISSING);
  // A state set for one row of a copy id is the state of all of them.
  auto shared = states;
  shared.set(2, COPY_CHANGED);
  EXPECT_EQ(shared.at(0), COPY_CHANGED);
  EXPECT_EQ(shared.at(1), COPY_PRESENT);
}

// A list's look resolves each folder once (an item folder by its parent's
// listing); every row must still get the state its own look gives, whatever
// form the root and the stored paths take.
TEST(StoredCopyState, ListsAgreeWithEachRowsOwnLook) {
  TempDir dir;
  const fs::path root = dir / "w";
  dir.write("w/i/five", "12345");
  dir.write("w/top", "123");
  dir.write("outside/five", "12345");
  fs::create_symlink(dir / "outside", root / "out");   // a folder link leading outside
  fs::create_symlink(root / "i", root / "in");         // a folder link staying inside
  fs::create_symlink("i", root / "in-rel");            // the same, relative
  fs::create_symlink(root / "loop", root / "loop");    // resolving it never ends
  fs::create_symlink(root / "i" / "five", root / "i" / "link");
  // A short stored path whose resolution passes the longest path the system
  // resolves: a link into a deep folder, and more folders below it.
  const std::string deep_name(200, 'd');
  fs::path deep = root / "deep";
  fs::path via_link = root / "long";
  for (int i = 0; i < 12; ++i) deep /= deep_name;
  fs::create_directories(deep);
  fs::create_symlink(deep, via_link);
  for (int i = 0; i < 11; ++i) via_link /= deep_name;
  fs::create_directories(via_link);
  write_file(via_link / "f", "12345");
  write_file(deep / "f", "12345");
  dir.write("w/a/b/f", "12345");
  dir.write("w/i/sub/f", "12345");
  fs::create_symlink(root, dir / "w-link");
  const std::string r = root.string();
  const std::string l = (dir / "w-link").string();
  std::vector<std::string> paths{
      r + "/i/five",          r + "/i/gone",        r + "/top",           r + "/gone-top",
      r + "/gone/five",       r + "/i/five/below",  r + "//i/five",       r + "/./i/five",
      r + "/i/./five",        r + "/i//five",       r + "/./gone/x",      r + "/../w/i/five",
      r + "/i/../i/five",     r + "/../w/gone/x",   r + "/out/five",      r + "/in/five",
      r + "/in-rel/five",     r + "/in/../top",     r + "/out/../w/top",  r + "/loop/x",
      r + "/i/link",          r + "/i",             r + "/i/",            r + "/",
      r + "/" + std::string(300, 'n') + "/x",       r + "/i" + std::string(1, '\0') + "x",
      r + "/i/five" + std::string(1, '\0') + "/x",  (dir / "outside" / "five").string(),
      (dir / "elsewhere" / "x").string(),           r + "/" + std::string(255, 'm') + "/x",
      r + "/" + std::string(4100, 'p'),             r + "/gone/" + std::string(300, 'q'),
      (via_link / "f").string(),                    "w/i/five",           "five",
      // Folders below the root seen through their parents' listings, and the
      // root as given through a link.
      (deep / "f").string(),  r + "/a/b/f",         r + "/a//b/f",        r + "/a/b/../b/f",
      r + "/in/sub/f",        r + "/i/sub/",        r + "/a/b",           l + "/i/five",
      l + "//a/b/f",          l + "/in/five",       l + "/out/five",      l + "/i/link",
  };
  for (int i = 0; i < 40; ++i) {
    paths.push_back(r + "/item-" + std::to_string(i) + "/a.unitypackage");
    if (i % 4 == 0) dir.write("w/item-" + std::to_string(i) + "/a.unitypackage", "12345");
  }
  std::vector<LibraryCopyEvidence> rows;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    auto row = at(paths[i], 5);
    row.copy_id = "c" + std::to_string(i);
    rows.push_back(std::move(row));
  }
  const auto agree = [&](const fs::path& given) {
    const auto states = observe_copy_states(support::RootName::named(given), rows);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(states.at(i), observe_stored_copy_state(support::RootName::named(given), rows[i])) << given << " " << paths[i].substr(0, 80);
    }
  };
  for (const fs::path& given : {root, fs::path(r + "/"), fs::path(r + "//"), dir / "w-link", dir / "." / "w",
                                dir / "no-root", fs::path("/")}) {
    agree(given);
  }
  EXPECT_EQ(observe_stored_copy_state(support::RootName::named(root), rows[0]), COPY_PRESENT);
  EXPECT_EQ(observe_stored_copy_state(support::RootName::named(root), rows[15]), COPY_UNREADABLE);
  EXPECT_EQ(observe_stored_copy_state(support::RootName::named(root), rows[14]), COPY_UNREADABLE);

  // Folders are seen as they are at each call: one made since the last
  // call, and one replaced by a link leading outside.
  const std::size_t item_1 = paths.size() - 40 + 1;
  const auto before = observe_copy_states(support::RootName::named(root), rows);
  dir.write("w/item-1/a.unitypackage", "12345");
  fs::remove_all(root / "item-4");
  dir.write("outside/item-4/a.unitypackage", "12345");
  fs::create_symlink(dir / "outside" / "item-4", root / "item-4");
  const auto after = observe_copy_states(support::RootName::named(root), rows);
  EXPECT_EQ(before.at(item_1), COPY_MISSING);
  EXPECT_EQ(after.at(item_1), COPY_PRESENT);
  EXPECT_EQ(before.at(item_1 + 3), COPY_PRESENT);
  EXPECT_EQ(after.at(item_1 + 3), COPY_UNREADABLE);
  agree(root);
}

struct Copy {
  std::string_view state;
  ArtifactRole role = ArtifactRole::original;
  bool superseded = false;
  std::string path = "a.unitypackage";
  std::optional<std::string> expansion;
};

std::string summary(const std::vector<Copy>& copies) {
  std::vector<LibraryCopyEvidence> rows;
  std::vector<std::string_view> seen;
  for (std::size_t i = 0; i < copies.size(); ++i) {
    LibraryCopyEvidence r;
    r.copy_id = "c" + std::to_string(i);
    r.role = copies[i].role;
    r.superseded = copies[i].superseded;
    r.relative_path = copies[i].path;
    r.expansion_state = copies[i].expansion;
    seen.push_back(copies[i].state);
    rows.push_back(std::move(r));
  }
  const CopyStates states(rows, std::move(seen));
  std::vector<const LibraryCopyEvidence*> refs;
  for (const auto& r : rows) refs.push_back(&r);
  return support::json::write_compact(build_storage_summary(refs, states));
}

std::string expected(std::string_view state, int stored, int present, int missing, int changed, int unreadable,
                     int superseded = 0, int current = 0, std::string_view tail = "") {
  return "{\"state\":\"" + std::string(state) + "\",\"storedCopies\":" + std::to_string(stored) +
         ",\"presentCopies\":" + std::to_string(present) + ",\"missingCopies\":" + std::to_string(missing) +
         ",\"changedCopies\":" + std::to_string(changed) + ",\"unreadableCopies\":" + std::to_string(unreadable) +
         ",\"supersededGeneratedCopies\":" + std::to_string(superseded) +
         ",\"currentGeneratedCopies\":" + std::to_string(current) +
         ",\"productionQualification\":\"not_evaluated\"" + std::string(tail) + "}";
}

TEST(StorageSummary, StateWordsAndCounters) {
  const Copy p{COPY_PRESENT}, m{COPY_MISSING}, c{COPY_CHANGED}, u{COPY_UNREADABLE};
  EXPECT_EQ(summary({}), expected("cloud_only", 0, 0, 0, 0, 0));
  EXPECT_EQ(summary({p, p}), expected("present", 2, 2, 0, 0, 0));
  EXPECT_EQ(summary({p, m}), expected("partial", 2, 1, 1, 0, 0));
  EXPECT_EQ(summary({p, c, m}), expected("changed", 3, 1, 1, 1, 0));
  EXPECT_EQ(summary({c, u}), expected("unreadable", 2, 0, 0, 1, 1));
  EXPECT_EQ(summary({m, m}), expected("missing", 2, 0, 2, 0, 0));
  // Generated copies: a superseded one never counts as current, and an
  // original flagged superseded counts as superseded too.
  const Copy current{COPY_PRESENT, ArtifactRole::generated_vpm};
  const Copy old{COPY_PRESENT, ArtifactRole::generated_vpm, true};
  const Copy gone{COPY_MISSING, ArtifactRole::generated_vpm};
  const Copy flagged{COPY_PRESENT, ArtifactRole::original, true};
  EXPECT_EQ(summary({current, old, gone, flagged}), expected("partial", 4, 3, 1, 0, 0, 2, 1));
}

TEST(StorageSummary, UnexpandedArchives) {
  struct Case {
    std::string path;
    std::optional<std::string> expansion;
    bool counts;
  };
  const Case cases[] = {
      {"Pack.ZIP", std::nullopt, true},
      {"Pack.zip", "expanded", false},
      {"Pack.zip", "failed", true},
      {"Pack.Zip", "cancelled", true},
      {"dir/.zip", std::nullopt, false},
      {".zip", std::nullopt, false},
      {"Pack.zip.part", std::nullopt, false},
      {"Pack.zipx", std::nullopt, false},
      {"zip", std::nullopt, false},
  };
  for (const auto& c : cases) {
    const std::string tail = c.counts ? ",\"unexpandedArchives\":1" : "";
    EXPECT_EQ(summary({Copy{COPY_PRESENT, ArtifactRole::original, false, c.path, c.expansion}}),
              expected("present", 1, 1, 0, 0, 0, 0, 0, tail))
        << c.path;
  }
}

}  // namespace
}  // namespace qor::acquisition
