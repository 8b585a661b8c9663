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
#include "orchestrator/task_runtime/task_context.h"
#include "support/digest.h"
#include "support/json/json.h"
#include "tests/support/temp_dir.h"

namespace qor::acquisition::removal_test {
namespace {

namespace fs = std::filesystem;
using support::json::Value;

TEST(RemovalChecks, IdsTargetsCopyIdsAndKeys) {
  EXPECT_FALSE(is_valid_removal_id("library-removal-"));
  EXPECT_TRUE(is_valid_removal_id("library-removal-a"));
  EXPECT_TRUE(is_valid_removal_id("library-removal-" + std::string(100, 'x')));
  EXPECT_FALSE(is_valid_removal_id("library-removal-" + std::string(101, 'x')));
  EXPECT_FALSE(is_valid_removal_id("Library-removal-a"));
  EXPECT_FALSE(is_valid_removal_id("library-removal-a/b"));
  struct Target {
    RemovalTarget t;
    bool valid;
  };
  const Target targets[] = {{{"entry", std::string(128, 'w')}, true}, {{"entry", std::string(129, 'w')}, false},
                            {{"entry", ""}, false},                   {{"entry", "a b"}, false},
                            {{"product", "booth:"}, false},           {{"product", "booth:1a"}, false},
                            {{"product", "booth:007"}, true},         {{"folder", "x"}, false}};
  for (const auto& c : targets) EXPECT_EQ(is_valid_removal_target(c.t), c.valid) << c.t.kind << " " << c.t.id;
  std::vector<std::string> ids;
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
  auto short_file = codec::decode<PlannedFile>(*support::json::parse(
      R"(["c","w","a","original","s",1,"present",false,"/p",[]])"));
  ASSERT_TRUE(short_file);
  EXPECT_TRUE(short_file->affected_copy_ids.empty());
}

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
    const std::string sha = support::sha256_prefixed(bytes);
    ASSERT_TRUE(bdl::register_local_artifact(*bdl, {sha, static_cast<std::int64_t>(bytes.size()), std::nullopt,
                                                     std::nullopt, "t"}));
    bdl::IdSource ids;
    auto copy = bdl::add_artifact_copy(*bdl, ids, item, sha, name, path.string(), bdl::ArtifactRole::original, "t");
    ASSERT_TRUE(copy);
    copies[name] = copy->copy_id;
  }
  std::expected<Value, std::string> route(std::string_view method, const std::string& params) {
    return handle_library_removal_route(*service, method, *support::json::parse(params), *drafts, nullptr);
  }
  std::shared_ptr<RecipeDraftStore> drafts = new_recipe_draft_store(dir / "recipe-selection-drafts");
};

TEST(RemovalTask, PerFileOutcomesAndTheSwappedParent) {
  Library l;
  test_support::TempDir outside;
  const fs::path w = l.root() / l.item;
  l.add("a.bin", w / "a.bin", "aaaa");
  l.add("b.bin", w / "b.bin", "bbbb");
  l.add("c.bin", w / "c.bin", "cccc");
  l.add("d.bin", w / "d.bin", "dddd");
  l.add("sub/e.bin", w / "sub" / "e.bin", "eeee");
  test_support::write_file(outside / "f.bin", "ffff");
  fs::create_symlink(outside.path(), w / "out");
  l.add("out/f.bin", w / "out" / "f.bin", "ffff");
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
    if (calls++ == 0) {
      fs::remove(w / "b.bin");
      test_support::write_file(w / "c.bin", "CCCC");
      ASSERT_TRUE(bdl::delete_artifact_copy(*l.bdl, l.copies["d.bin"]).value());
    }
    if (f.file_name == "sub/e.bin") {
      fs::rename(w / "sub", w / "sub-old");
      fs::create_symlink(outside.path(), w / "sub");
    }
  };
  auto accepted = l.route("library.removeFiles", request);
  ASSERT_TRUE(accepted) << accepted.error();
  const std::string task = (*accepted)["taskId"].get<std::string>();
  const bool finished = l.wait_terminal(task);
  removal_before_unlink_hook = nullptr;
  if (!finished) {
    auto now = l.route("library.removalStatus", R"({"schemaVersion":"0.1","removalId":"library-removal-t1"})");
    FAIL() << (now ? support::json::write_compact(*now) : now.error()) << " hook calls " << calls;
  }
  auto status = l.route("library.removalStatus", R"({"schemaVersion":"0.1","removalId":"library-removal-t1"})");
  ASSERT_TRUE(status) << status.error();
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
  reordered.replace(reordered.find(first), first.size(), "#");
  reordered.replace(reordered.find(second), second.size(), first);
  reordered.replace(reordered.find("#"), 1, second);
  EXPECT_EQ(l.route("library.removeFiles", reordered).error(), "removal_conflict");
  EXPECT_EQ(l.route("library.resolveRemoval",
                    R"({"schemaVersion":"0.1","removalId":"library-removal-t1","observedRevision":3})")
                .error(),
            "inspection_not_required");
}

TEST(RemovalPlan, EmptyEntryDigestAndPlanRefusals) {
  Library l;
  ASSERT_TRUE(l.bdl->lock()->exec("INSERT INTO warehouse_items VALUES ('w1', 'W', 'w1', 'imported_material', NULL, 't')"));
  auto preview = l.route("library.removalPreview", R"({"schemaVersion":"0.1","target":{"kind":"entry","id":"w1"}})");
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ(support::json::write_compact(*preview),
            R"({"schemaVersion":"0.1","target":{"kind":"entry","id":"w1"},)"
            R"("previewHash":"sha256:1356c6025e47a5387a6f637f72beb0f283366c6323146b708b95d078ef9940a9",)"
            R"("files":[],"references":[],"referenceCoverage":"drafts_only","unresolvedRecipeAssets":0})");
  struct Case {
    const char* params;
    const char* word;
  };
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
  auto none = codec::decode<RemovalPreviewRequest>(v(R"({"schemaVersion":"0.1","target":["entry","x"],"copyIds":null})"));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->copy_ids, std::nullopt);
  auto empty = codec::decode<RemovalPreviewRequest>(v(R"(["0.1",["entry","x"],[]])"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->copy_ids, std::vector<std::string>{});
  EXPECT_EQ(message(codec::decode<RemovalPreviewRequest>(v(R"(["0.1",["entry","x"]])"))),
            "invalid length 2, expected struct PreviewRequest with 3 elements");
  EXPECT_EQ(message(codec::decode<RemovalRequest>(
                v(R"({"schemaVersion":"0.1","removalId":"r","target":["entry","x"],"copyIds":null,"previewHash":"h"})"))),
            "invalid type: null, expected a sequence");
  EXPECT_EQ(message(codec::decode<RemovalRequest>(v(R"({"schemaVersion":"0.1","target":["entry","x"],"copyIds":[]})"))),
            "missing field `removalId`");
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
  std::promise<std::string> task_id;
  auto known = task_id.get_future().share();
  int calls = 0;
  removal_before_unlink_hook = [&](const PlannedFile&) {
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
  EXPECT_EQ(phases, (std::vector<std::string>{"removed", "removed", "removed", "pending", "pending"}));
  EXPECT_TRUE(fs::exists(w / "d.bin"));
}

}  // namespace
}  // namespace qor::acquisition
