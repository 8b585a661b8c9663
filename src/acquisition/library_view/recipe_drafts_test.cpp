// Recipe selection drafts over a real folder: identity, title and selection
// rules, revisions, adding selections, the listing, a damaged stored draft,
// the selection status, and the draft records' decoding messages.

#include "acquisition/library_view/recipe_drafts.h"

#include <gtest/gtest.h>

#include "acquisition/library_view/draft_records.h"
#include "support/json/json.h"
#include "tests/support/temp_dir.h"
#include "orchestrator/store_folder_test_util.h"

namespace qor::acquisition::recipe_drafts_test {
namespace {

using support::json::Value;

// A well-formed artifact identity; the 64 digits must be lower case, as a case in Rules shows.
const std::string SHA = "sha256:" + std::string(64, 'a');

// One draft store in its own temporary folder. dir must stay declared before store, because
// members are initialised in that order and the store's path is built from dir. The manual clock
// is never advanced here, so each time reads 1970-01-01T00:00:00.000Z and replies can be compared
// as text.
struct Drafts {
  test_support::TempDir dir;
  std::shared_ptr<RecipeDraftStore> store =
      new_recipe_draft_store(orchestrator::store_folder_at(dir / "recipe-selection-drafts"), std::make_shared<support::ManualClock>());
  // "ok <reply>" or the error word.
  std::string call(std::string_view method, const std::string& params) {
    // The parse result is used without a check, so params must be valid JSON, even in cases that
    // expect a refusal.
    auto r = handle_recipe_draft_routes(*store, method, *support::json::parse(params));
    return r ? "ok " + support::json::write_compact(*r) : r.error();
  }
  // Joins the JSON from raw pieces without escaping, so id and title must hold no quotes or
  // backslashes. The default base 0 is the one for a draft that does not exist yet.
  std::string save(const std::string& id, const std::string& title, const std::string& selections, int base = 0) {
    return call("recipeDraft.save", R"({"schemaVersion":"0.1","draftId":")" + id + R"(","title":")" + title +
                                        R"(","baseRevision":)" + std::to_string(base) + R"(,"selections":)" +
                                        selections + "}");
  }
};

// extra is pasted in after the last member and must therefore begin with a comma.
std::string cloud(const std::string& id, const std::string& extra = "") {
  return R"({"identity":")" + id + R"(","displayName":"P","source":"cloud")" + extra + "}";
}
std::string local(const std::string& extra = "") {
  return R"({"identity":")" + SHA + R"(","displayName":"L","source":"local")" + extra + "}";
}

// Each accepted case has its own id: a second save with base 0 under the same id would fail as a
// revision conflict, not by the rule being tested.
TEST(RecipeDrafts, Rules) {
  Drafts d;
  const std::string ok_id = "recipe-draft-a";
  struct Case {
    std::string id, title, selections;
    bool accepted;
  };
  // Starts with one selection and adds 511, which makes exactly the 512 allowed. too_many holds
  // 513 and is refused although all of them are the same.
  std::string max = "[" + cloud("booth:1");
  for (int i = 1; i < 512; ++i) max += "," + cloud("booth:1");
  const std::string too_many = max + "," + cloud("booth:1") + "]";
  max += "]";
  const Case cases[] = {
      {"recipe-draft-", "T", "[]", false},
      {"recipe-draft-" + std::string(101, 'x'), "T", "[]", false},
      {"recipe-draft-a.b", "T", "[]", false},
      {"recipe-draft-" + std::string(100, 'x'), "T", "[]", true},
      {ok_id + "1", std::string(120, 't'), "[]", true},
      {ok_id + "2", std::string(121, 't'), "[]", false},
      {ok_id + "3", "   ", "[]", false},
      {ok_id + "4", "T", max, true},
      {ok_id + "5", "T", too_many, false},  // also when duplicates would leave fewer
      {ok_id + "6", "T", "[" + cloud("booth:1", R"(,"warehouseItemId":"w")") + "]", false},
      {ok_id + "7", "T", R"([{"identity":"sha256:)" + std::string(63, 'a') + R"(A","displayName":"L","source":"local"}])",
       false},
      {ok_id + "8", "T", "[" + cloud("1") + "]", false},
      {ok_id + "9", "T", R"([{"identity":"booth:1","displayName":" ","source":"cloud"}])", false},
      {ok_id + "10", "T", "[" + local(R"(,"warehouseItemId":"w/1")") + "]", false},
      {ok_id + "11", "T", R"([{"identity":"booth:1","displayName":"P","source":"shop"}])", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(d.save(c.id, c.title, c.selections).starts_with("ok "), c.accepted) << c.id << " " << c.title;
  }
}

// The steps build on each other: the first good save makes revision 1, the addition makes revision
// 2, and the damage at the end needs that file on disk.
TEST(RecipeDrafts, SaveAddGetListAndDamage) {
  Drafts d;
  const std::string id = "recipe-draft-r1";
  EXPECT_EQ(d.call("recipeDraft.list", R"({"schemaVersion":"0.1"})"), R"(ok {"schemaVersion":"0.1","entries":[]})");
  EXPECT_EQ(d.call("recipeDraft.list", R"({"schemaVersion":"0.1","x":1})"), "invalid_params");
  // No draft exists yet, so a base of 3 is a conflict, and nothing is created.
  EXPECT_EQ(d.save(id, "T", "[]", 3), "revision_conflict");
  // The two selections differ only in shopName and still count as duplicates. The first one stays,
  // which is why the expected document has a null shopName. The title is stored trimmed.
  const std::string first = d.save(id, "  Outfit  ", "[" + cloud("booth:1") + "," + cloud("booth:1", R"(,"shopName":"S")") + "]");
  const std::string document = R"({"schemaVersion":"0.1","kind":"selection_draft","draftId":")" + id +
                               R"(","title":"Outfit","createdAt":"1970-01-01T00:00:00.000Z","selections":[)"
                               R"({"identity":"booth:1","displayName":"P","source":"cloud","variantName":null,)"
                               R"("shopName":null,"warehouseItemId":null}]})";
  EXPECT_EQ(first, R"(ok {"schemaVersion":"0.1","document":)" + document +
                       R"(,"revision":1,"updatedAt":"1970-01-01T00:00:00.000Z"})");
  // The draft is at revision 1 now, so the default base 0 is outdated.
  EXPECT_EQ(d.save(id, "  Outfit  ", "[" + cloud("booth:1") + "]"), "revision_conflict");
  // One new and one present selection; the new one twice.
  const std::string add = R"({"schemaVersion":"0.1","draftId":")" + id + R"(","baseRevision":1,"selections":[)" +
                          cloud("booth:1") + "," + local() + "," + local() + "]}";
  // One selection is stored and the request holds two distinct ones, booth:1 and the local one.
  // Two remain after merging, so one was added and one existed.
  const std::string added = d.call("recipeDraft.addSelection", add);
  EXPECT_NE(added.find(R"("revision":2,"updatedAt":"1970-01-01T00:00:00.000Z","addedCount":1,"existingCount":1})"),
            std::string::npos)
      << added;
  // Sending the same request again fails because its base is still 1 while the draft is at 2; a
  // repeat cannot add twice.
  EXPECT_EQ(d.call("recipeDraft.addSelection", add), "revision_conflict");
  // addSelection never creates a draft, not even with base 0, which a first save would use.
  EXPECT_EQ(d.call("recipeDraft.addSelection", R"({"schemaVersion":"0.1","draftId":"recipe-draft-x","baseRevision":0,"selections":[]})"),
            "draft_not_found");
  EXPECT_EQ(d.call("recipeDraft.get", R"({"schemaVersion":"0.1","draftId":"recipe-draft-x"})"), "draft_not_found");
  EXPECT_EQ(d.call("recipeDraft.get", R"("recipe-draft-x")"), "invalid_params");
  EXPECT_EQ(d.call("recipeDraft.remove", "{}"), "invalid_params");
  EXPECT_EQ(d.call("recipeDraft.list", R"({"schemaVersion":"0.1"})"),
            R"(ok {"schemaVersion":"0.1","entries":[{"draftId":")" + id +
                R"(","title":"Outfit","revision":2,"updatedAt":"1970-01-01T00:00:00.000Z","selectionCount":2}]})");
  // A draft whose kind was changed on disk fails every read.
  const auto file = d.dir / "recipe-selection-drafts" / (id + ".json");
  // Swaps the 15 characters of the kind's value and leaves the JSON well formed, so the reads
  // below fail on the kind check and not on parsing.
  std::string text = test_support::read_file(file);
  text.replace(text.find("selection_draft"), 15, "other_draft");
  test_support::write_file(file, text);
  EXPECT_EQ(d.call("recipeDraft.list", R"({"schemaVersion":"0.1"})"), "store_failed");
  EXPECT_EQ(d.call("recipeDraft.get", R"({"schemaVersion":"0.1","draftId":")" + id + R"("})"), "store_failed");
  // Base 2 is the right revision, but a save loads the stored draft first, so the damage blocks it
  // too.
  EXPECT_EQ(d.save(id, "T", "[]", 2), "store_failed");
}

// Decodes the records directly, because the draft routes reduce these messages to
// "invalid_params".
TEST(RecipeDrafts, RecordMessages) {
  auto message = [](auto decoded) { return decoded ? std::string("ok") : decoded.error().message; };
  auto v = [](std::string_view t) { return *support::json::parse(t); };
  // The three optional members may be left off the end of the array form. Encoding writes all six,
  // with null for the unset ones.
  auto sel = codec::decode<DraftSelection>(v(R"(["a","b","c"])"));
  ASSERT_TRUE(sel);
  EXPECT_EQ(codec::encode_text(*sel),
            R"({"identity":"a","displayName":"b","source":"c","variantName":null,"shopName":null,"warehouseItemId":null})");
  EXPECT_EQ(message(codec::decode<DraftSelection>(v(R"(["a","b"])"))),
            "invalid length 2, expected struct Selection with 6 elements");
  EXPECT_EQ(message(codec::decode<DraftSelection>(v(R"(["a","b","c",null,null,null,1])"))),
            "invalid length 7, expected fewer elements in array");
  EXPECT_EQ(message(codec::decode<DraftSaveRequest>(v(R"({"schemaVersion":"0.1","draftId":"d","title":"t","baseRevision":-1,"selections":[]})"))),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(message(codec::decode<DraftSaveRequest>(v(R"({"schemaVersion":"0.1","draftId":"d","title":null,"baseRevision":0,"selections":[]})"))),
            "invalid type: null, expected a string");
  EXPECT_EQ(message(codec::decode<DraftGetRequest>(v(R"({"schemaVersion":"0.1","draftId":"d","title":"t"})"))),
            "unknown field `title`, expected `schemaVersion` or `draftId`");
  EXPECT_EQ(message(codec::decode<DraftGetRequest>(v(R"("d")"))), "invalid type: string \"d\", expected struct Get");
  // kind and title are missing here as well, but the wrong type of selections is reported: a bad
  // value is found while members are read, before missing ones are looked for.
  EXPECT_EQ(message(codec::decode<RecipeDraft>(v(R"({"schemaVersion":"0.1","draftId":"d","createdAt":"c","selections":null})"))),
            "invalid type: null, expected a sequence");
  // Both kind and title are missing, and only kind is named.
  EXPECT_EQ(message(codec::decode<RecipeDraft>(v(R"({"schemaVersion":"0.1","draftId":"d","createdAt":"c","selections":[]})"))),
            "missing field `kind`");
}

}  // namespace
}  // namespace qor::acquisition
