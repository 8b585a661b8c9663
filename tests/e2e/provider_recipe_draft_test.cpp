// The recipe draft family through the real provider: save, a repeated save,
// adding selections, list, get and the selection status over an imported
// file, kind mismatches, a draft damaged on disk, and the family without the
// library service.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "harness.h"
#include "support/digest.h"
#include "wire_lines.h"

namespace qor::e2e::provider_recipe_draft_test {
namespace {

namespace fs = std::filesystem;

const wire_lines::Frames wire{};

// `params` goes in as raw JSON text, so a test can send something that is not an object. The kind
// is free as well, which the mismatch cases need.
std::string request(const std::string& id, const std::string& method, const std::string& kind,
                    const std::string& params, const std::string& command = "c") {
  return wire.request_with(id, R"(,"kind":")" + kind + R"(","method":")" + method + R"(","commandId":")" + command +
                                   R"(","params":)" + params);
}

// The family's refusals share one message key, so the code's last word and the category are what
// tell them apart.
std::string refused(const std::string& id, const std::string& word, const std::string& category) {
  return wire.failure(id, "qor.recipe_draft." + word, category, "errors.recipe.draftFailed");
}

using wire_lines::masked_times;

// `lines` reads from `run` and so has to be declared after it.
struct Session {
  ProgramRun run;
  ResponseLines lines{run};
  explicit Session(RunOptions options) : run("qor_wyk_provider", std::move(options)) {}
  std::string answer(const std::string& id, const std::string& method, const std::string& kind,
                     const std::string& params) {
    return lines.answer(id, request(id, method, kind, params));
  }
  bool wait_for(const std::string& needle) { return !lines.wait_for(needle).empty(); }
};

// Used for the input and for the expected document alike: the members are written in the order in
// which the provider gives them back.
std::string selection(const std::string& identity, const std::string& name, const std::string& source) {
  return R"({"identity":")" + identity + R"(","displayName":")" + name + R"(","source":")" + source +
         R"(","variantName":null,"shopName":null,"warehouseItemId":null})";
}

// The draft moves from revision 1 to 2 along the way, and later steps expect that state. The
// damage comes last because it makes the listing fail.
TEST(ProviderRecipeDraft, SaveAddListGetStatusAndDamage) {
  TempDir dir;
  Session s({.args = {"--database", (dir.path() / "journal" / "tasks.db").string()},
             .env = {{"QOR_PROVIDER_DATA", (dir.path() / "data").string()},
                     {"QOR_WAREHOUSE_ROOT", (dir.path() / "warehouse").string()}}});
  // One stored file, so one selection is present in the library.
  test_support::write_file(dir.path() / "in" / "Hair.unitypackage", "hair");
  // The identity is the digest of the file's content, which lets the selection status match this
  // selection with the imported file.
  const std::string hair = support::sha256_prefixed("hair");
  ASSERT_NE(s.answer("i1", "library.importPaths", "command",
                     R"({"schemaVersion":"0.2","sourcePaths":[")" + (dir.path() / "in" / "Hair.unitypackage").string() +
                         R"("]})")
                .find(R"("ok":true)"),
            std::string::npos);
  // The import is a task. Without this wait the selection status could be asked before the file is
  // stored.
  ASSERT_TRUE(s.wait_for(R"("correlationId":"c-i1","kind":"task.completed")"));

  const std::string id = "recipe-draft-e2e";
  // `x` and `x2` share an identity and differ only in the name, which makes `x2` a selection the
  // draft already has.
  const std::string x = selection("booth:12345", "Outfit", "cloud");
  const std::string x2 = selection("booth:12345", "Outfit (renamed)", "cloud");
  const std::string y = selection(hair, "Hair", "local");
  // Revision 0 stands for a draft that does not exist yet. The title has blanks at both ends,
  // while the stored one is expected as "Summer".
  const std::string save = R"({"schemaVersion":"0.1","draftId":")" + id +
                           R"(","title":" Summer ","baseRevision":0,"selections":[)" + x + "]}";
  auto document = [&](const std::string& selections) {
    return R"({"schemaVersion":"0.1","kind":"selection_draft","draftId":")" + id +
           R"(","title":"Summer","createdAt":"T","selections":[)" + selections + "]}";
  };
  EXPECT_EQ(masked_times(s.answer("s1", "recipeDraft.save", "command", save)),
            wire.ok("s1", R"({"schemaVersion":"0.1","document":)" + document(x) + R"(,"revision":1,"updatedAt":"T"})"));
  // The very same request conflicts now: its base is still 0, but the draft stands at 1.
  EXPECT_EQ(s.answer("s2", "recipeDraft.save", "command", save), refused("s2", "revision_conflict", "validation"));
  // Three selections go in and one is added. `x2` matches `x` by identity and counts as existing,
  // with the old name kept; the second `y` repeats the first within the request and is in neither
  // count.
  EXPECT_EQ(masked_times(s.answer("a1", "recipeDraft.addSelection", "command",
                                  R"({"schemaVersion":"0.1","draftId":")" + id +
                                      R"(","baseRevision":1,"selections":[)" + x2 + "," + y + "," + y + "]}")),
            wire.ok("a1", R"({"schemaVersion":"0.1","document":)" + document(x + "," + y) +
                              R"(,"revision":2,"updatedAt":"T","addedCount":1,"existingCount":1})"));
  EXPECT_EQ(masked_times(s.answer("l1", "recipeDraft.list", "query", R"({"schemaVersion":"0.1"})")),
            wire.ok("l1", R"({"schemaVersion":"0.1","entries":[{"draftId":")" + id +
                              R"(","title":"Summer","revision":2,"updatedAt":"T","selectionCount":2}]})"));
  EXPECT_EQ(
      masked_times(s.answer("g1", "recipeDraft.get", "query", R"({"schemaVersion":"0.1","draftId":")" + id + "\"}")),
      wire.ok("g1",
              R"({"schemaVersion":"0.1","document":)" + document(x + "," + y) + R"(,"revision":2,"updatedAt":"T"})"));
  // Needs no mask, as the answer has no times. Index 0 is known only by its cloud identity, index
  // 1 has its one stored copy in place.
  EXPECT_EQ(
      s.answer("t1", "recipeDraft.selectionStatus", "query", R"({"schemaVersion":"0.1","draftId":")" + id + "\"}"),
      wire.ok("t1",
              R"({"schemaVersion":"0.1","draftId":")" + id +
                  R"(","revision":2,"items":[{"index":0,"storedCopies":0,"presentCopies":0,"state":"not_stored"},)"
                  R"({"index":1,"storedCopies":1,"presentCopies":1,"state":"present"}]})"));
  // Kinds: queries and commands do not mix.
  EXPECT_EQ(s.answer("k1", "recipeDraft.list", "command", R"({"schemaVersion":"0.1"})"),
            refused("k1", "invalid_params", "validation"));
  // The params are those that succeeded as a command, so only the kind can be the reason.
  EXPECT_EQ(s.answer("k2", "recipeDraft.save", "query", save), refused("k2", "invalid_params", "validation"));
  EXPECT_EQ(s.answer("k3", "recipeDraft.delete", "command", "{}"), refused("k3", "invalid_params", "validation"));
  EXPECT_EQ(s.answer("n1", "recipeDraft.get", "query", R"({"schemaVersion":"0.1","draftId":"recipe-draft-none"})"),
            refused("n1", "draft_not_found", "validation"));
  // A draft edited on disk into another kind fails the listing.
  const fs::path file = dir.path() / "recipe-selection-drafts" / (id + ".json");
  // The drafts lie beside the `data` folder, not inside it, one file per draft id.
  std::string text = test_support::read_file(file);
  ASSERT_NE(text.find("selection_draft"), std::string::npos);
  // Both words have 15 characters, and the file stays valid JSON: only the kind is wrong, not the
  // syntax.
  text.replace(text.find("selection_draft"), 15, "shopping_list__");
  test_support::write_file(file, text);
  // One bad draft fails the whole listing instead of being left out, and the category is internal
  // because the request itself was fine.
  EXPECT_EQ(s.answer("l2", "recipeDraft.list", "query", R"({"schemaVersion":"0.1"})"),
            refused("l2", "store_failed", "internal"));
  EXPECT_EQ(s.run.wait(), 0) << s.run.stderr_text();
}

// Differs from the first test's setup only in lacking QOR_WAREHOUSE_ROOT, without which the family
// has no library service.
TEST(ProviderRecipeDraft, UnavailableWithoutTheLibraryService) {
  TempDir dir;
  Session s({.args = {"--database", (dir.path() / "journal" / "tasks.db").string()},
             .env = {{"QOR_PROVIDER_DATA", (dir.path() / "data").string()}}});
  // Unavailable comes first, whatever the kind or the params.
  EXPECT_EQ(s.answer("u1", "recipeDraft.list", "command", "7"), refused("u1", "unavailable", "unavailable"));
  EXPECT_EQ(s.answer("u2", "recipeDraft.save", "command", "{}"), refused("u2", "unavailable", "unavailable"));
  EXPECT_EQ(s.answer("u3", "recipeDraft.selectionStatus", "query", "{}"), refused("u3", "unavailable", "unavailable"));
  EXPECT_EQ(s.run.wait(), 0) << s.run.stderr_text();
}

}  // namespace
}  // namespace qor::e2e
