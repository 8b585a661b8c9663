// Library removals: the id, target and copy-id checks, location keys, the
// stored plan, and one removal over real files whose per-file outcomes cover
// a clean deletion, a file gone by hand, same size with other content, a
// stored-copy row gone, a parent folder swapped for a link just before the
// deletion, and a parent link leading out of the root.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "acquisition/library_download/library_test_util.h"
#include "acquisition/library_maintenance/removal_routes.h"
#include "acquisition/library_maintenance/removal_task.h"
#include "bdl-store/artifacts.h"
#include "bdl-store/warehouse.h"
#include "orchestrator/production_docs/recipe_document_store.h"
#include "orchestrator/task_runtime/task_context.h"
#include "support/digest.h"
#include "support/json/json.h"
#include "tests/support/temp_dir.h"
#include "orchestrator/store_folder_test_util.h"

namespace qor::acquisition::removal_test {
namespace {

namespace fs = std::filesystem;
using support::json::Value;

TEST(RemovalChecks, IdsTargetsCopyIdsAndKeys) {
  EXPECT_FALSE(is_valid_removal_id("library-removal-"));
  EXPECT_TRUE(is_valid_removal_id("library-removal-a"));
  // After the 16-character prefix an id takes 1 to 100 characters: none and 101 are refused. The
  // prefix is matched with its case, and a slash is not accepted.
  EXPECT_TRUE(is_valid_removal_id("library-removal-" + std::string(100, 'x')));
  EXPECT_FALSE(is_valid_removal_id("library-removal-" + std::string(101, 'x')));
  EXPECT_FALSE(is_valid_removal_id("Library-removal-a"));
  EXPECT_FALSE(is_valid_removal_id("library-removal-a/b"));
  struct Target {
    RemovalTarget t;
    bool valid;
  };
  // Entry ids run from 1 to 128 characters without spaces. A product id needs digits alone after
  // "booth:"; leading zeros pass here, and whether such a product exists is a later question. The
  // kind "folder" is refused.
  const Target targets[] = {{{"entry", std::string(128, 'w')}, true}, {{"entry", std::string(129, 'w')}, false},
                            {{"entry", ""}, false},                   {{"entry", "a b"}, false},
                            {{"product", "booth:"}, false},           {{"product", "booth:1a"}, false},
                            {{"product", "booth:007"}, true},         {{"folder", "x"}, false}};
  for (const auto& c : targets) EXPECT_EQ(is_valid_removal_target(c.t), c.valid) << c.t.kind << " " << c.t.id;
  std::vector<std::string> ids;
  // c0 to c199 make 200 ids, the most that are accepted; c200 is one too many. An empty list and a
  // repeated id are refused as well.
  for (int i = 0; i < 200; ++i) ids.push_back("c" + std::to_string(i));
  EXPECT_TRUE(are_valid_copy_ids(ids));
  ids.push_back("c200");
  EXPECT_FALSE(are_valid_copy_ids(ids));
  EXPECT_FALSE(are_valid_copy_ids({}));
  EXPECT_FALSE(are_valid_copy_ids({"a", "a"}));

  test_support::TempDir dir;
  const auto file = dir.write("d/name.Bin", "x");
  const auto real = fs::canonical(dir.path());
  EXPECT_EQ(removal_path_key(file), real / "d" / "name.Bin");
  fs::remove(file);
  // Once the file is gone only its folder can be resolved, and the name is put in upper case:
  // name.Bin becomes NAME.BIN, so spellings that differ in case share one key.
  EXPECT_EQ(removal_path_key(file), real / "d" / "NAME.BIN");
  EXPECT_EQ(removal_path_key(dir / "none" / "f"), dir / "none" / "f");

  // The stored plan reads back equal; a file without affectedCopyIds reads
  // with an empty list.
  RemovalPlan plan{{"0.1", "library-removal-a", {"entry", "w"}, {"c1"}, "sha256:x"},
                   {PlannedFile{"c1", "w", "a", "original", "sha256:y", 3, "present", false, "/p", {}, {"c1"}}}};
  const std::string text = write_removal_plan(plan);
  auto back = parse_removal_plan(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->request, plan.request);
  EXPECT_EQ(back->files, plan.files);
  EXPECT_FALSE(parse_removal_plan(text + "x"));
  // Ten elements, ending with productIds; the eleventh, affectedCopyIds, is the one that may be
  // left off. RemovalRecords below shows nine being refused.
  auto short_file = codec::decode<PlannedFile>(*support::json::parse(
      R"(["c","w","a","original","s",1,"present",false,"/p",[]])"));
  ASSERT_TRUE(short_file);
  EXPECT_TRUE(short_file->affected_copy_ids.empty());
}

// One warehouse item with its recorded copies, and calls that go through
// handle_library_removal_route with JSON text, so that the tests cover parsing, the plan and the
// task together. The store, the service and wait_terminal come from the base fixture.
struct Library : testing::LibraryFixture {
  fs::path root() const { return dir / "warehouse"; }
  std::string item;
  std::map<std::string, std::string> copies;  // file name -> copy id
  Library() {
    bdl::IdSource ids;
    item = bdl::create_warehouse_item(*bdl, ids, "Local", "imported_material", "t")->warehouse_item_id;
  }
  // Stores `bytes` at `path` (under the root) as a copy of the item.
  void add(const std::string& name, const fs::path& path, const std::string& bytes) {
    test_support::write_file(path, bytes);
    record(item, name, path, bytes);
  }
  // Records a copy of `owner` holding `bytes` at `path`, whatever is there,
  // through `through` (the fixture's store by default).
  void record(const std::string& owner, const std::string& name, const fs::path& path, const std::string& bytes,
              bdl::BdlStore* through = nullptr) {
    bdl::BdlStore& store = through ? *through : *bdl;
    // The digest and the size come from `bytes`, not from the file, so a test can record "BBBB"
    // where the disk holds "bbbb".
    const std::string sha = support::sha256_prefixed(bytes);
    // The ASSERT macros return from this function alone; a test goes on after a failed record with
    // no id under `name`. Registering the same digest twice succeeds, as OtherContentAtTheLocation
    // does with "xxxx".
    ASSERT_TRUE(bdl::register_local_artifact(store, {sha, static_cast<std::int64_t>(bytes.size()), std::nullopt,
                                                      std::nullopt, "t"}));
    bdl::IdSource ids;
    auto copy = bdl::add_artifact_copy(store, ids, owner, sha, name, path.string(), bdl::ArtifactRole::original, "t");
    ASSERT_TRUE(copy);
    copies[name] = copy->copy_id;
  }
  std::expected<Value, std::string> route(std::string_view method, const std::string& params) {
    // `params` has to be well-formed JSON. The recipe store is passed as null until a test fills
    // `recipes`, and previews report drafts_only for as long.
    return handle_library_removal_route(*service, method, *support::json::parse(params), *drafts,
                                        recipes ? &*recipes : nullptr);
  }
  std::string target() const { return R"({"kind":"entry","id":")" + item + R"("})"; }
  // Previews the whole entry and submits the removal of every planned file.
  std::expected<Value, std::string> remove_all(const std::string& removal_id) {
    auto preview = route("library.removalPreview", R"({"schemaVersion":"0.1","target":)" + target() + "}");
    if (!preview) return preview;
    std::string ids;
    // The ids go into the request in the order the preview listed them.
    // PerFileOutcomesAndTheSwappedParent shows that a request repeated with the ids in another
    // order is a conflict.
    for (const auto& f : (*preview)["files"]) ids += (ids.empty() ? "\"" : ",\"") + f["copyId"].get<std::string>() + "\"";
    return route("library.removeFiles", R"({"schemaVersion":"0.1","removalId":")" + removal_id + R"(","target":)" +
                                            target() + R"(,"copyIds":[)" + ids + R"(],"previewHash":")" +
                                            (*preview)["previewHash"].get<std::string>() + "\"}");
  }
  // Runs remove_all to its end (the unlink hook is cleared afterwards) and
  // answers its phases.
  std::map<std::string, std::string> remove_all_to_end(const std::string& removal_id) {
    auto accepted = remove_all(removal_id);
    // A refused request has no task to wait for, so the wait is skipped. The hook is cleared after
    // the wait because hooks capture the test's locals by reference, and a running task could
    // still call it.
    const bool finished = accepted && wait_terminal(removal_id);
    removal_before_unlink_hook = nullptr;
    if (!accepted) return {{"refused", accepted.error()}};
    if (!finished) return {{"unfinished", removal_id}};
    return phases(removal_id);
  }
  // fileName -> "phase" or "phase errorCode" of a removal's status.
  std::map<std::string, std::string> phases(const std::string& removal_id) {
    auto status = route("library.removalStatus", R"({"schemaVersion":"0.1","removalId":")" + removal_id + "\"}");
    std::map<std::string, std::string> out;
    if (!status) return {{"status", status.error()}};
    out["state"] = (*status)["state"].get<std::string>();
    for (const auto& f : (*status)["files"]) {
      out[f["fileName"].get<std::string>()] =
          f["phase"].get<std::string>() + (f["errorCode"].is_null() ? "" : " " + f["errorCode"].get<std::string>());
    }
    return out;
  }
  std::optional<orchestrator::RecipeDocumentStore> recipes;
  std::shared_ptr<RecipeDraftStore> drafts = new_recipe_draft_store(orchestrator::store_folder_at(dir / "recipe-selection-drafts"));
};

TEST(RemovalTask, PerFileOutcomesAndTheSwappedParent) {
  Library l;
  test_support::TempDir outside;
  const fs::path w = l.root() / l.item;
  // The stored files of this test are four bytes long, so a swap of content passes the size checks
  // and has to be caught by the digest.
  l.add("a.bin", w / "a.bin", "aaaa");
  l.add("b.bin", w / "b.bin", "bbbb");
  l.add("c.bin", w / "c.bin", "cccc");
  l.add("d.bin", w / "d.bin", "dddd");
  l.add("sub/e.bin", w / "sub" / "e.bin", "eeee");
  test_support::write_file(outside / "f.bin", "ffff");
  // The recorded path of out/f.bin lies below the root by name only. Size and digest match the
  // file outside, so the refusal has to come from the link in its path.
  fs::create_symlink(outside.path(), w / "out");
  l.add("out/f.bin", w / "out" / "f.bin", "ffff");
  // Holds the same bytes as sub/e.bin, so a deletion that followed the swapped folder would find
  // matching content and take this file; its survival is asserted below.
  test_support::write_file(outside / "e.bin", "eeee");

  const std::string target = R"({"kind":"entry","id":")" + l.item + R"("})";
  auto preview = l.route("library.removalPreview", R"({"schemaVersion":"0.1","target":)" + target + "}");
  ASSERT_TRUE(preview) << preview.error();
  ASSERT_EQ((*preview)["files"].size(), 6u);
  EXPECT_EQ((*preview)["referenceCoverage"], "drafts_only");
  std::string ids;
  for (const auto& f : (*preview)["files"]) ids += (ids.empty() ? "\"" : ",\"") + f["copyId"].get<std::string>() + "\"";
  const std::string request = R"({"schemaVersion":"0.1","removalId":"library-removal-t1","target":)" + target +
                              R"(,"copyIds":[)" + ids + R"(],"previewHash":")" +
                              (*preview)["previewHash"].get<std::string>() + "\"}";
  // While the first file is deleted, the others change under the task; while
  // e.bin is checked its folder is swapped for a link to a copy outside.
  int calls = 0;
  removal_before_unlink_hook = [&](const PlannedFile& f) {
    // This first call comes after a.bin was hashed and before it is unlinked, so a.bin itself is
    // unaffected while the checks of b.bin, c.bin and d.bin are still to come.
    if (calls++ == 0) {
      fs::remove(w / "b.bin");
      test_support::write_file(w / "c.bin", "CCCC");
      ASSERT_TRUE(bdl::delete_artifact_copy(*l.bdl, l.copies["d.bin"]).value());
    }
    if (f.file_name == "sub/e.bin") {
      // The task already holds a descriptor of the folder. After the rename that descriptor refers
      // to sub-old, still inside the root, so e.bin is deleted there and the link now at `sub` is
      // not consulted.
      fs::rename(w / "sub", w / "sub-old");
      fs::create_symlink(outside.path(), w / "sub");
    }
  };
  auto accepted = l.route("library.removeFiles", request);
  ASSERT_TRUE(accepted) << accepted.error();
  const std::string task = (*accepted)["taskId"].get<std::string>();
  EXPECT_EQ(task, "library-removal-t1");
  const bool finished = l.wait_terminal(task);
  removal_before_unlink_hook = nullptr;
  if (!finished) {
    auto now = l.route("library.removalStatus", R"({"schemaVersion":"0.1","removalId":"library-removal-t1"})");
    FAIL() << (now ? support::json::write_compact(*now) : now.error()) << " hook calls " << calls;
  }
  auto status = l.route("library.removalStatus", R"({"schemaVersion":"0.1","removalId":"library-removal-t1"})");
  ASSERT_TRUE(status) << status.error();
  // a.bin, b.bin and sub/e.bin count as effective and the other three as failures, so the run
  // succeeds with a warning.
  EXPECT_EQ((*status)["state"], "succeeded_with_warnings");
  std::map<std::string, std::string> phases;
  for (const auto& f : (*status)["files"]) {
    phases[f["fileName"].get<std::string>()] =
        f["phase"].get<std::string>() + (f["errorCode"].is_null() ? "" : " " + f["errorCode"].get<std::string>());
  }
  EXPECT_EQ(phases, (std::map<std::string, std::string>{{"a.bin", "removed"},
                                                         {"b.bin", "already_missing"},
                                                         {"c.bin", "failed file_changed"},
                                                         {"d.bin", "failed copy_changed"},
                                                         {"sub/e.bin", "removed"},
                                                         {"out/f.bin", "failed outside_managed_root"}}));
  EXPECT_FALSE(fs::exists(w / "a.bin"));
  EXPECT_EQ(test_support::read_file(w / "c.bin"), "CCCC");
  EXPECT_TRUE(fs::exists(w / "d.bin"));
  EXPECT_FALSE(fs::exists(w / "sub-old" / "e.bin"));        // the stored copy, reached through its folder
  EXPECT_EQ(test_support::read_file(outside / "e.bin"), "eeee");  // not what the recorded path now leads to
  EXPECT_EQ(test_support::read_file(outside / "f.bin"), "ffff");

  // The same request again answers the same removal; another order of the
  // copy ids is a conflict.
  auto again = l.route("library.removeFiles", request);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["taskId"], task);
  std::string reordered = request;
  const auto first = l.copies["a.bin"], second = l.copies["b.bin"];
  // The swap goes through "#" because writing the second id over the first would leave it in the
  // text twice, and the next find would hit the wrong place.
  reordered.replace(reordered.find(first), first.size(), "#");
  reordered.replace(reordered.find(second), second.size(), first);
  reordered.replace(reordered.find("#"), 1, second);
  EXPECT_EQ(l.route("library.removeFiles", reordered).error(), "removal_conflict");
  // resolve_removal tests the state before the revision, so a finished removal is refused whatever
  // observedRevision says.
  EXPECT_EQ(l.route("library.resolveRemoval",
                    R"({"schemaVersion":"0.1","removalId":"library-removal-t1","observedRevision":3})")
                .error(),
            "inspection_not_required");
}

// Another stored copy at a planned file's location with other content keeps
// the file, whether that copy was there from the start, recorded while the
// task ran, or came to that location when the task deleted an earlier file.
TEST(RemovalTask, OtherContentAtTheLocation) {
  Library l;
  const fs::path w = l.root() / l.item;
  l.add("A.bin", w / "A.bin", "xxxx");
  l.add("B.bin", w / "B.bin", "bbbb");
  l.add("C.bin", w / "C.bin", "cccc");
  l.add("ZZ", w / "ZZ", "yyyy");
  bdl::IdSource ids;
  const std::string other = bdl::create_warehouse_item(*l.bdl, ids, "Other", "imported_material", "t")->warehouse_item_id;
  // Gives one real file two recorded paths: B.bin below the first item and B.bin below the other
  // resolve to the same location key.
  fs::create_directory_symlink(w, l.root() / other);
  // B.bin's file, reached through the other entry's folder, recorded with
  // other content.
  l.record(other, "alias-b", l.root() / other / "B.bin", "BBBB");
  // A link to A.bin with A.bin's content: the same file until A.bin is gone,
  // then, as a missing name, at the location of ZZ.
  fs::create_symlink(w / "A.bin", w / "zz");
  // The matching digest matters: with other content this row would stop A.bin from being deleted
  // at all. Once A.bin is gone the link dangles, the name zz is put in upper case, and its row
  // lands on the key of ZZ, which records "yyyy".
  l.record(other, "alias-a", w / "zz", "xxxx");
  int calls = 0;
  removal_before_unlink_hook = [&](const PlannedFile&) {
    // Written while A.bin is being processed, after the rows for it were read. The store's change
    // stamp has moved by the time of the next file, so the new row is seen before C.bin is
    // checked.
    if (calls++ == 0) l.record(other, "alias-c", l.root() / other / "C.bin", "CCCC");
  };
  // Planned are the four copies of the first item; the aliases belong to the other entry, so they
  // hold files back without appearing in the result.
  EXPECT_EQ(l.remove_all_to_end("library-removal-loc"),
            (std::map<std::string, std::string>{{"state", "succeeded_with_warnings"},
                                                {"A.bin", "removed"},
                                                {"B.bin", "failed copy_changed"},
                                                {"C.bin", "failed copy_changed"},
                                                {"ZZ", "failed copy_changed"}}));
  EXPECT_FALSE(fs::exists(w / "A.bin"));
  EXPECT_EQ(test_support::read_file(w / "B.bin"), "bbbb");
  EXPECT_EQ(test_support::read_file(w / "C.bin"), "cccc");
  EXPECT_EQ(test_support::read_file(w / "ZZ"), "yyyy");
}

// An entry's folder replaced by a link is never followed, wherever the link
// leads: the copy recorded below it fails as outside the managed root, and
// the file the link leads to (outside the warehouse, or another entry's
// copy inside it) keeps its bytes.
TEST(RemovalTask, AnEntryFolderReplacedByALinkIsNeverFollowed) {
  struct Case {
    const char* name;
    bool inside;  // the link leads to another entry's folder in the warehouse
  };
  for (const Case c : {Case{"outside", false}, Case{"another entry", true}}) {
    SCOPED_TRACE(c.name);
    Library l;
    test_support::TempDir outside;
    // In the inside case the link leads to a place within the warehouse root, so a test of the
    // resolved path against the root would let it through; the refusal has to come from the link
    // itself.
    const fs::path led_to = c.inside ? l.root() / "whi-other" : outside.path();
    test_support::write_file(led_to / "x.bin", "xxxx");
    fs::create_directories(l.root());
    fs::create_directory_symlink(led_to, l.root() / l.item);
    // Uses record rather than add: the file already stands where the link leads, and size and
    // digest agree with it, so the content gives no reason to fail.
    l.record(l.item, "x.bin", l.root() / l.item / "x.bin", "xxxx");
    EXPECT_EQ(l.remove_all_to_end("library-removal-link"),
              (std::map<std::string, std::string>{{"state", "failed"},
                                                  {"x.bin", "failed outside_managed_root"}}));
    EXPECT_EQ(test_support::read_file(led_to / "x.bin"), "xxxx");
  }
}

// Rows written while the task runs through another connection to the store
// (another program, or a store opened apart) are seen by the next file's
// checks just as the task's own connection's writes are.
TEST(RemovalTask, RowsWrittenThroughAnotherConnection) {
  Library l;
  const fs::path w = l.root() / l.item;
  l.add("a.bin", w / "a.bin", "aaaa");
  l.add("b.bin", w / "b.bin", "bbbb");
  l.add("c.bin", w / "c.bin", "cccc");
  l.add("d.bin", w / "d.bin", "dddd");
  // A second connection to the same database file. Writes through it do not pass through the
  // task's own store object, so the task learns of them by way of the change stamp.
  auto opened = bdl::open_bdl_store_at(qor::support::RootName::named(l.dir), "bdl.db");
  ASSERT_TRUE(opened);
  bdl::BdlStore& apart = *opened;
  int calls = 0;
  removal_before_unlink_hook = [&](const PlannedFile& f) {
    ++calls;
    if (f.file_name == "a.bin") {
      // b.bin's row goes away while a.bin is in hand; the refresh at the start of b.bin's turn
      // leaves no row for it, and its file stays.
      ASSERT_TRUE(bdl::delete_artifact_copy(apart, l.copies["b.bin"]).value());
    } else if (f.file_name == "c.bin") {
      l.record(l.item, "c-other", w / "d.bin", "DDDD", &apart);
    }
  };
  EXPECT_EQ(l.remove_all_to_end("library-removal-apart"),
            (std::map<std::string, std::string>{{"state", "succeeded_with_warnings"},
                                                {"a.bin", "removed"},
                                                {"b.bin", "failed copy_changed"},
                                                {"c.bin", "removed"},
                                                {"d.bin", "failed copy_changed"}}));
  // The hook runs just for files that passed the checks before it, here a.bin and c.bin; b.bin and
  // d.bin failed without reaching it.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(test_support::read_file(w / "b.bin"), "bbbb");
  EXPECT_EQ(test_support::read_file(w / "d.bin"), "dddd");
}

// Every file failing ends the task failed with removal_failed: one swapped
// for a new file of the same content between its digest and its deletion,
// one whose stored-copy row went away.
TEST(RemovalTask, OnlyFailuresFailTheTask) {
  Library l;
  const fs::path w = l.root() / l.item;
  l.add("a.bin", w / "a.bin", "aaaa");
  l.add("b.bin", w / "b.bin", "bbbb");
  removal_before_unlink_hook = [&](const PlannedFile& f) {
    if (f.file_name != "a.bin") return;
    // The new file is written under another name and renamed over a.bin. It has the same bytes but
    // its own inode, since the old file still existed when it was created, so the comparison of
    // device and inode catches what the digest cannot.
    test_support::write_file(w / "a.new", "aaaa");
    fs::rename(w / "a.new", w / "a.bin");
    ASSERT_TRUE(bdl::delete_artifact_copy(*l.bdl, l.copies["b.bin"]).value());
  };
  EXPECT_EQ(l.remove_all_to_end("library-removal-f"), (std::map<std::string, std::string>{
                                                          {"state", "failed"},
                                                          {"a.bin", "failed file_changed"},
                                                          {"b.bin", "failed copy_changed"}}));
  // The status document gives the state and the per-file words; the error that ended the task is
  // read from the task itself.
  const auto task = l.task("library-removal-f");
  EXPECT_EQ(task.state, orchestrator::TaskState::failed);
  ASSERT_TRUE(task.error);
  EXPECT_EQ(task.error->code, "qor.library.removal_failed");
  EXPECT_EQ(task.error->category, orchestrator::ErrorCategory::validation);
  EXPECT_EQ(task.error->message_key, "errors.library.removalFailed");
  EXPECT_EQ(task.error->correlation_id, "library-removal-f");
  EXPECT_EQ(task.error->params, std::nullopt);
  EXPECT_EQ(test_support::read_file(w / "a.bin"), "aaaa");
  EXPECT_EQ(test_support::read_file(w / "b.bin"), "bbbb");
}

// Stored recipes that name the entry are references beside the drafts:
// drafts first, then recipes by id, each with its listed title and stored
// revision; assets naming neither an entry nor the marketplace count as
// unresolved whether or not they touch the removal.
TEST(RemovalPlan, StoredRecipeReferences) {
  Library l;
  const fs::path w = l.root() / l.item;
  l.add("a.bin", w / "a.bin", "aaaa");
  l.add("b.bin", w / "b.bin", "bbbb");
  l.recipes = orchestrator::RecipeDocumentStore{orchestrator::store_folder_at(l.dir / "recipes"), support::new_system_clock()};
  // `base` is the revision the write builds on: 0 for a new document, 1 for the second write of
  // recipe-c, which leaves it at revision 2.
  auto store = [&](std::string_view id, const std::string& recipe, std::uint64_t base) {
    ASSERT_TRUE(orchestrator::write_recipe_document(*l.recipes, id, *support::json::parse(recipe), base));
  };
  const std::string names_entry = R"({"sourceRef":{"warehouseItemId":")" + l.item + R"("}})";
  // Stored in the order c, b, a, so the sorted answer cannot come from the order of writing.
  // recipe-c has no title and is listed with an empty one.
  store("recipe-c", R"({"formatVersion":"0.3","assets":[)" + names_entry + "]}", 0);
  store("recipe-c", R"({"formatVersion":"0.3","assets":[)" + names_entry + "]}", 1);
  // Of the three assets the first names the entry; the other two, one with provider x and one
  // empty, make up the count of 2 unresolved.
  store("recipe-b",
        R"({"formatVersion":"0.3","title":"B","assets":[)" + names_entry + R"(,{"sourceRef":{"provider":"x"}},{}]})", 0);
  store("recipe-a", R"({"formatVersion":"0.3","title":"A","assets":[{"sourceRef":{"warehouseItemId":"whi-else"}}]})",
        0);
  ASSERT_TRUE(handle_recipe_draft_routes(
      *l.drafts, "recipeDraft.save",
      *support::json::parse(R"({"schemaVersion":"0.1","draftId":"recipe-draft-z","title":"D","baseRevision":0,)"
                            R"("selections":[{"identity":")" + support::sha256_prefixed("aaaa") +
                            R"(","displayName":"a","source":"local","warehouseItemId":")" + l.item + R"("}]})")));
  const std::string a = l.copies["a.bin"];
  auto references = [&]() -> std::string {
    auto preview = l.route("library.removalPreview", R"({"schemaVersion":"0.1","target":)" + l.target() +
                                                         R"(,"copyIds":[")" + a + R"("]})");
    if (!preview) return preview.error();
    return support::json::write_compact((*preview)["references"]) + " " +
           support::json::write_compact((*preview)["referenceCoverage"]) + " " +
           support::json::write_compact((*preview)["unresolvedRecipeAssets"]);
  };
  auto reference = [&](std::string_view kind, std::string_view id, std::string_view title, int revision,
                       bool missing) {
    return R"({"kind":")" + std::string(kind) + R"(","id":")" + std::string(id) + R"(","title":")" +
           std::string(title) + R"(","revision":)" + std::to_string(revision) + R"(,"copyIds":[")" + a +
           R"("],"missingAfterRemoval":)" + (missing ? "true" : "false") + "}";
  };
  // b.bin stays present outside the removal, so the recipes naming the
  // whole entry keep a source; the draft names a.bin's content only.
  EXPECT_EQ(references(), "[" + reference("draft", "recipe-draft-z", "D", 1, true) + "," +
                              reference("recipe", "recipe-b", "B", 1, false) + "," +
                              reference("recipe", "recipe-c", "", 2, false) + R"(] "drafts_and_recipes" 2)");
  // With b.bin gone from disk the entry has no present copy left after a.bin is removed, so
  // missingAfterRemoval turns true for both recipes. The row of b.bin is still in the store: what
  // counts is the file, not the row.
  fs::remove(w / "b.bin");
  EXPECT_EQ(references(), "[" + reference("draft", "recipe-draft-z", "D", 1, true) + "," +
                              reference("recipe", "recipe-b", "B", 1, true) + "," +
                              reference("recipe", "recipe-c", "", 2, true) + R"(] "drafts_and_recipes" 2)");
  // A stored recipe of another format fails the preview though it names
  // nothing planned.
  store("recipe-old", R"({"formatVersion":"0.2","assets":[]})", 0);
  EXPECT_EQ(references(), "reference_read_failed");
}

TEST(RemovalPlan, EmptyEntryDigestAndPlanRefusals) {
  Library l;
  // Inserted by hand to give the entry the fixed id w1. With an id that differed between runs, the
  // exact text and hash compared below would not hold.
  ASSERT_TRUE(l.bdl->lock()->exec("INSERT INTO warehouse_items VALUES ('w1', 'W', 'w1', 'imported_material', NULL, 't')"));
  auto preview = l.route("library.removalPreview", R"({"schemaVersion":"0.1","target":{"kind":"entry","id":"w1"}})");
  ASSERT_TRUE(preview) << preview.error();
  // The whole reply is compared as text, so a change to the field order, to a default or to what
  // goes into the hash shows up here.
  EXPECT_EQ(support::json::write_compact(*preview),
            R"({"schemaVersion":"0.1","target":{"kind":"entry","id":"w1"},)"
            R"("previewHash":"sha256:1356c6025e47a5387a6f637f72beb0f283366c6323146b708b95d078ef9940a9",)"
            R"("files":[],"references":[],"referenceCoverage":"drafts_only","unresolvedRecipeAssets":0})");
  struct Case {
    const char* params;
    const char* word;
  };
  // An absent copyIds means the whole entry, while null and an empty list are refused. The version
  // must match exactly: a trailing space fails. booth:0007 has a valid form but is not found,
  // whereas booth:7 is, so the zeros count in the lookup.
  const Case cases[] = {
      {R"({"schemaVersion":"0.1","target":{"kind":"entry","id":"w1"},"copyIds":null})", "invalid_params"},
      {R"({"schemaVersion":"0.1","target":{"kind":"entry","id":"w1"},"copyIds":[]})", "invalid_params"},
      {R"({"schemaVersion":"0.1","target":{"kind":"entry","id":"w1"},"copyIds":["c"]})", "copy_not_found"},
      {R"({"schemaVersion":"0.1 ","target":{"kind":"entry","id":"w1"}})", "invalid_params"},
      {R"({"schemaVersion":"0.1","target":{"kind":"entry","id":"w2"}})", "target_not_found"},
      {R"({"schemaVersion":"0.1","target":{"kind":"product","id":"booth:0007"}})", "target_not_found"},
      {R"({"schemaVersion":"0.1","target":{"kind":"product","id":"booth:7"}})", "ok"},
  };
  for (const auto& c : cases) {
    auto r = l.route("library.removalPreview", c.params);
    EXPECT_EQ(r ? std::string("ok") : r.error(), c.word) << c.params;
  }
  // An unreadable draft fails even a preview with nothing to remove.
  test_support::write_file(l.dir / "recipe-selection-drafts" / "recipe-draft-x.json", "{}");
  EXPECT_EQ(l.route("library.removalPreview", R"({"schemaVersion":"0.1","target":{"kind":"entry","id":"w1"}})").error(),
            "reference_read_failed");
  // No removal was submitted here, yet the answer is invalid_params and not removal_not_found: a
  // revision of 0 is refused before the removal is looked up.
  EXPECT_EQ(l.route("library.resolveRemoval",
                    R"({"schemaVersion":"0.1","removalId":"library-removal-a","observedRevision":0})")
                .error(),
            "invalid_params");
}

TEST(RemovalRecords, DecodingMessages) {
  auto message = [](auto decoded) { return decoded ? std::string("ok") : decoded.error().message; };
  auto v = [](std::string_view t) { return *support::json::parse(t); };
  EXPECT_EQ(message(codec::decode<RemovalTarget>(v(R"({"id":"x","kind":"entry"})"))), "ok");
  EXPECT_EQ(message(codec::decode<RemovalTarget>(v(R"({"kind":"entry","id":"x","n":1})"))),
            "unknown field `n`, expected `kind` or `id`");
  // A null copyIds decodes to no value, as if it were absent; the route test above still gets
  // invalid_params for it. The target is given in its array form.
  auto none = codec::decode<RemovalPreviewRequest>(v(R"({"schemaVersion":"0.1","target":["entry","x"],"copyIds":null})"));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->copy_ids, std::nullopt);
  // An empty list stays distinct from null once decoded. In array form the three elements must be
  // present, so copyIds cannot simply be dropped.
  auto empty = codec::decode<RemovalPreviewRequest>(v(R"(["0.1",["entry","x"],[]])"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->copy_ids, std::vector<std::string>{});
  EXPECT_EQ(message(codec::decode<RemovalPreviewRequest>(v(R"(["0.1",["entry","x"]])"))),
            "invalid length 2, expected struct PreviewRequest with 3 elements");
  // Here the list is required: unlike in the preview request, null is an error of type.
  EXPECT_EQ(message(codec::decode<RemovalRequest>(
                v(R"({"schemaVersion":"0.1","removalId":"r","target":["entry","x"],"copyIds":null,"previewHash":"h"})"))),
            "invalid type: null, expected a sequence");
  EXPECT_EQ(message(codec::decode<RemovalRequest>(v(R"({"schemaVersion":"0.1","target":["entry","x"],"copyIds":[]})"))),
            "missing field `removalId`");
  // The largest u64, 2^64 - 1, must come through; -1 and 1.0 are refused, the latter although its
  // value is whole.
  EXPECT_EQ(message(codec::decode<RemovalResolveRequest>(
                v(R"({"schemaVersion":"0.1","removalId":"r","observedRevision":18446744073709551615})"))),
            "ok");
  EXPECT_EQ(message(codec::decode<RemovalResolveRequest>(v(R"({"schemaVersion":"0.1","removalId":"r","observedRevision":-1})"))),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(message(codec::decode<RemovalResolveRequest>(v(R"({"schemaVersion":"0.1","removalId":"r","observedRevision":1.0})"))),
            "invalid type: floating point `1.0`, expected u64");
  EXPECT_EQ(message(codec::decode<PlannedFile>(v(R"(["c","w","a","original","s",1,"present",false,"/p"])"))),
            "invalid length 9, expected struct PlannedFile with 11 elements");
  EXPECT_FALSE(parse_removal_plan(
      R"({"request":["0.1","r",["entry","x"],[],"h"],"files":[{"copyId":"c","entryId":"w","fileName":"a","role":"o",)"
      R"("artifactSha256":"s","sizeBytes":1,"presence":"p","superseded":false,"storedPath":"/p","productIds":[],)"
      R"("affectedCopyIds":null}]})"));
  // Fixes the field order of the written form, and shows that empty lists are written as [] and
  // not left out.
  EXPECT_EQ(codec::encode_text(PlannedFile{"c", "w", "a", "original", "s", 1, "present", false, "/p", {}, {}}),
            R"({"copyId":"c","entryId":"w","fileName":"a","role":"original","artifactSha256":"s","sizeBytes":1,)"
            R"("presence":"present","superseded":false,"storedPath":"/p","productIds":[],"affectedCopyIds":[]})");
}

TEST(RemovalTask, CancelBetweenFiles) {
  Library l;
  const fs::path w = l.root() / l.item;
  for (char c : std::string("abcde")) l.add(std::string(1, c) + ".bin", w / (std::string(1, c) + ".bin"), std::string(3, c));
  const std::string target = R"({"kind":"entry","id":")" + l.item + R"("})";
  auto preview = l.route("library.removalPreview", R"({"schemaVersion":"0.1","target":)" + target + "}");
  ASSERT_TRUE(preview) << preview.error();
  std::string ids;
  for (const auto& f : (*preview)["files"]) ids += (ids.empty() ? "\"" : ",\"") + f["copyId"].get<std::string>() + "\"";
  // The task may reach its third file before removeFiles has returned the task id here. The hook
  // therefore waits on the future, which set_value below fulfils; that call has to come before
  // wait_terminal, or the task would wait on the test and the test on the task.
  std::promise<std::string> task_id;
  auto known = task_id.get_future().share();
  int calls = 0;
  removal_before_unlink_hook = [&](const PlannedFile&) {
    // Cancelling during the third file does not spare it: run_remove_files asks about cancellation
    // between files, so c.bin is still deleted and the loop ends before d.bin.
    if (++calls == 3) (void)orchestrator::request_task_cancellation(*l.service->runtime, known.get());
  };
  auto accepted = l.route("library.removeFiles", R"({"schemaVersion":"0.1","removalId":"library-removal-c","target":)" +
                                                     target + R"(,"copyIds":[)" + ids + R"(],"previewHash":")" +
                                                     (*preview)["previewHash"].get<std::string>() + "\"}");
  ASSERT_TRUE(accepted) << accepted.error();
  const std::string task = (*accepted)["taskId"].get<std::string>();
  task_id.set_value(task);
  const bool finished = l.wait_terminal(task);
  removal_before_unlink_hook = nullptr;
  ASSERT_TRUE(finished);
  auto status = l.route("library.removalStatus", R"({"schemaVersion":"0.1","removalId":"library-removal-c"})");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["state"], "cancelled");
  std::vector<std::string> phases;
  for (const auto& f : (*status)["files"]) phases.push_back(f["phase"].get<std::string>());
  // d.bin and e.bin have no progress event, so their phase stays pending.
  EXPECT_EQ(phases, (std::vector<std::string>{"removed", "removed", "removed", "pending", "pending"}));
  EXPECT_TRUE(fs::exists(w / "d.bin"));
}

}  // namespace
}  // namespace qor::acquisition
