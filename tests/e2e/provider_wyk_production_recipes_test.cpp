// The recipe, share and fit methods of the wyk.production. family through
// the real provider, on a line prepared and assembled with the stand-in
// editor over the loopback package repository: every reply as the line it
// is, with the texts the provider makes itself masked by name.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "support/ids.h"
#include "tests/support/standin_hold.h"
#include "wyk_production_road.h"

namespace qor::e2e::provider_wyk_production_recipes_test {
namespace {

namespace fs = std::filesystem;
using namespace wyk_production_road;
using support::json::Value;

// A line taken through assembly, its texts named in `masks`.
struct Assembled {
  // Declaration order matters here: the session and the masks are initialised from setup, so it
  // has to stay above them. Destruction runs in reverse, so the session ends while the setup still
  // exists.
  RoadSetup setup;
  RoadSession s{setup};
  wire_lines::LineMasks masks{setup.root().string()};
  RoadLine line;
  std::string by_id;              // "runId":"<run id>"
  std::string avatar_source, outfit_source;
  std::string avatar_sha, outfit_sha;

  // If the road to assembly fails, run_id stays empty and the constructor returns with by_id and
  // the source texts empty too. A test therefore has to assert that line.run_id is not empty
  // before it uses anything else here.
  Assembled() {
    line = take_line_through_assembly(setup, s);
    if (line.run_id.empty()) return;
    by_id = R"("runId":")" + line.run_id + "\"";
    const Value got = s.value("a-get", "wyk.production.get", RoadSession::query(by_id));
    // The sources are read by position: index 0 is taken as the Avatar and index 1 as the outfit.
    // Swapped sources would put the wrong mask names into the expected texts.
    avatar_source = got["sources"][0]["sourceId"];
    outfit_source = got["sources"][1]["sourceId"];
    avatar_sha = got["sources"][0]["sha256"];
    outfit_sha = got["sources"][1]["sha256"];
    // Requests need the real ids while expected replies are written with these names. A digest is
    // also replaced inside a longer text, so a material id made of "m-" and the Avatar's digest
    // reads "m-$A".
    masks.name(line.run_id, "$RUN");
    masks.name(avatar_sha, "$A");
    masks.name(outfit_sha, "$O");
    masks.name(avatar_source, "$SA");
    masks.name(outfit_source, "$SO");
  }
  // Masks just the texts named before the call. A reply that brings a new id is therefore taken
  // with s.answer first, its id is named, and the kept line is then passed through masks.masked.
  std::string answer(const std::string& id, const std::string& method, const std::string& members) {
    return masks.masked(s.answer(id, method, members));
  }
  // The last event state of a task once it ended.
  std::string outcome(const std::string& task_id) {
    // No events give an empty string, so a comparison with "succeeded" fails instead of back()
    // being called on an empty list. Calling this is also how a test waits for a task.
    const auto events = s.task_events(task_id);
    return events.empty() ? "" : event_state(events.back());
  }
  fs::path project() const { return setup.production() / "projects" / line.run_id; }
};

// Takes the reply unmasked, since callers read real ids and digests from it for their next
// request. A line that does not parse gives a null Value.
Value value_of(const std::string& line) {
  auto parsed = support::json::parse(line);
  return parsed ? (*parsed)["payload"]["value"] : Value();
}

// regex_match has to cover the whole string, so 63 or 65 digits fail, as do uppercase digits.
bool is_lower_hex_64(const std::string& s) { return std::regex_match(s, std::regex("[0-9a-f]{64}")); }

// The refusal line of request `id` carrying the sentence `detail`.
std::string refusal(const wire_lines::Frames& frames, const std::string& id, const std::string& code,
                    const std::string& detail) {
  // The params member is inserted in front of the last three characters of the line that
  // frames.failure builds, so this depends on how that line ends. The detail goes in unescaped: a
  // sentence with a double quote or a backslash would need escaping first.
  std::string line = frames.failure(id, "qor.wyk_production." + code, "validation", "errors.wykProduction.failed");
  line.insert(line.size() - 3, R"(,"params":{"detail":")" + detail + "\"}");
  return line;
}

// The steps form a chain and cannot be reordered: the saved recipe's id feeds the share plan, that
// plan's digest feeds the export, the exported code feeds preview and import, and the review's
// digest feeds the apply.
TEST(ProviderWykProductionRecipes, SaveReadShareImportAndApply) {
  Assembled a;
  ASSERT_FALSE(a.line.run_id.empty());
  auto& s = a.s;
  // Saving needs a reinspection of the assembled Avatar.
  const std::string reinspect = s.answer("ri", "wyk.production.reinspect", RoadSession::command(a.by_id));
  // Waits for the task to end as well as checking it, so the save below does not meet running
  // work.
  ASSERT_EQ(a.outcome(task_of(reinspect)), "succeeded");

  // The materials of the recipe, in id order.
  const bool avatar_first = a.avatar_sha < a.outfit_sha;
  // A material id is "m-" plus the package's SHA-256, so comparing the two digests gives the id
  // order. With digests starting 3f for the Avatar and 9c for the outfit, the Avatar's material
  // comes first; the other way round the expected lists swap.
  const std::string ma = R"({"id":"m-$A","packageName":"Avatar.unitypackage","sha256":"$A"})";
  const std::string mo = R"({"id":"m-$O","packageName":"Shirt.unitypackage","sha256":"$O"})";
  // The id is a parameter because the same body is expected under $RECIPE after saving and under
  // $SHARED after importing: an import changes the recipe's id and keeps the rest. Outfits point
  // to materials by digest, not by the line's source ids, so the recipe is not tied to this run.
  const auto recipe = [&](const std::string& id) {
    return R"({"formatVersion":"0.4","recipeId":")" + id +
           R"(","title":"Evening look","editorVersion":"2022.3.22f1","materials":[)" +
           (avatar_first ? ma + "," + mo : mo + "," + ma) +
           R"(],"avatar":{"materialId":"m-$A","prefabPath":"Assets/Avatar/Avatar.prefab"},"outfits":[{"materialId":"m-$O",)"
           R"("prefabPath":"Assets/Shirt/Shirt.prefab","mode":"merge_armature","bone":"","toggleName":"Shirt","active":true}],)"
           R"("packages":{"com.vrchat.avatars":"3.7.0","nadena.dev.modular-avatar":"1.9.0"}})";
  };
  // Revision 1 holds for a fresh save and for an import, repeated or not. "T" is what the masks
  // leave of a time.
  const auto document = [&](const std::string& id) {
    return R"({"schemaVersion":"0.1","document":{"recipe":)" + recipe(id) + R"(,"revision":1,"updatedAt":"T"}})";
  };

  // Save: a new recipe id, "recipe-" and a time-ordered id.
  const std::string saved =
      s.answer("sr", "wyk.production.saveRecipe", RoadSession::command(a.by_id + R"(,"title":"Evening look")"));
  const std::string recipe_id = value_of(saved)["document"]["recipe"].value("recipeId", "");
  // The form is checked on the real id, before it is named: once masked, an id of a wrong shape
  // would look just like a right one. The fixed 7 is the version digit of a UUID.
  ASSERT_TRUE(std::regex_match(recipe_id, std::regex("recipe-[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}")))
      << saved;
  a.masks.name(recipe_id, "$RECIPE");
  EXPECT_EQ(a.masks.masked(saved), s.frames.ok("sr", document("$RECIPE")));
  // Built from the real id, because requests go out unmasked; $RECIPE belongs in expected texts
  // only.
  const std::string rid = R"("recipeId":")" + recipe_id + "\"";
  EXPECT_EQ(a.answer("gr", "wyk.production.getRecipe", RoadSession::query(rid)), s.frames.ok("gr", document("$RECIPE")));
  EXPECT_EQ(a.answer("lr", "wyk.production.listRecipes", RoadSession::query()),
            s.frames.ok("lr", R"({"schemaVersion":"0.1","recipes":[{"recipeId":"$RECIPE","revision":1,)"
                              R"("title":"Evening look","updatedAt":"T"}]})"));

  // The share plan: no library item holds the generated packages.
  const std::string plan_line = s.answer("sp", "wyk.production.recipeSharePlan", RoadSession::query(rid));
  // The export below has to send this digest back, which ties it to the plan reviewed here.
  const std::string share_digest = value_of(plan_line)["plan"].value("planDigest", "");
  ASSERT_TRUE(is_lower_hex_64(share_digest)) << plan_line;
  a.masks.name(share_digest, "$SHARE_DIGEST");
  // With no candidates nothing is preselected, hence the null. The export then has to bring its
  // own choice for both materials.
  const std::string pa = R"({"materialId":"m-$A","packageName":"Avatar.unitypackage","candidates":[],"selectedProductId":null})";
  const std::string po = R"({"materialId":"m-$O","packageName":"Shirt.unitypackage","candidates":[],"selectedProductId":null})";
  EXPECT_EQ(a.masks.masked(plan_line),
            s.frames.ok("sp", R"({"schemaVersion":"0.1","plan":{"recipeId":"$RECIPE","revision":1,"title":"Evening look",)"
                              R"("materials":[)" + (avatar_first ? pa + "," + po : po + "," + pa) +
                                  R"(],"planDigest":"$SHARE_DIGEST"}})"));

  // Export with the user's source choices; the share code previews and
  // imports as the exported document.
  const std::string choices = R"({"m-)" + a.avatar_sha + R"(":"101","m-)" + a.outfit_sha + R"(":"102"})";
  // The choices are keyed by material id with the real digests and their values are strings, "101"
  // and "102". They return unchanged in the shared document's sources.
  const std::string exported = s.answer(
      "ex", "wyk.production.exportRecipe",
      RoadSession::command(rid + R"(,"planDigest":")" + share_digest + R"(","sources":)" + choices));
  const Value share = value_of(exported)["export"];
  // Checked before the members are read, so a refused export stops here with the reply line
  // printed.
  ASSERT_TRUE(share.is_object()) << exported;
  const std::string code = share["shareCode"];
  ASSERT_TRUE(code.starts_with("qorr0.4.")) << code;
  // The prefix "qorr0.4." is 8 characters long, so substr(8) leaves just the encoded part. The
  // check above also guarantees that the code is at least that long, without which substr could
  // throw.
  const auto payload = support::base64_decode(std::string_view(code).substr(8), support::Base64Alphabet::url,
                                              support::Base64Padding::unpadded);
  ASSERT_TRUE(payload);
  // The code carries the document's canonical text (its keys in order).
  EXPECT_EQ(nlohmann::json::parse(*payload), nlohmann::json::parse(share["document"].dump()));
  // The code is masked as a whole: the digests inside it are base64 encoded, so their own masks
  // cannot reach them.
  a.masks.name(code, "$CODE");
  const std::string sa = R"("m-$A":"101")";
  const std::string so = R"("m-$O":"102")";
  // The sources follow the same id order as the materials, so avatar_first decides both.
  const std::string shared = R"({"formatVersion":"0.4","recipe":)" + recipe("$RECIPE") + R"(,"sources":{)" +
                             (avatar_first ? sa + "," + so : so + "," + sa) + "}}";
  // The file text: the document indented two spaces.
  const std::string file = Value(Value::parse(shared).dump(2)).dump();
  // fileText is a JSON string that itself holds JSON, so the expected text is dumped twice: once
  // to indent it, once to quote and escape it. The digests stay readable inside the escaped text,
  // so their masks still apply.
  EXPECT_EQ(a.masks.masked(exported), s.frames.ok("ex", R"({"schemaVersion":"0.1","export":{"shareCode":"$CODE",)"
                                                        R"("fileText":)" + file + R"(,"document":)" + shared + "}}"));
  const std::string by_text = R"("text":")" + code + "\"";
  EXPECT_EQ(a.answer("pv", "wyk.production.previewRecipeShare", RoadSession::query(by_text)),
            s.frames.ok("pv", R"({"schemaVersion":"0.1","document":)" + shared + "}"));
  const std::string imported = s.answer("im", "wyk.production.importRecipe", RoadSession::command(by_text));
  const std::string shared_id = value_of(imported)["document"]["recipe"].value("recipeId", "");
  // An imported recipe gets "shared-" and 64 hex digits in place of a time-ordered id. Importing
  // the same code again gives the same id, as the second import below shows.
  ASSERT_TRUE(std::regex_match(shared_id, std::regex("shared-[0-9a-f]{64}"))) << imported;
  a.masks.name(shared_id, "$SHARED");
  EXPECT_EQ(a.masks.masked(imported), s.frames.ok("im", document("$SHARED")));
  // Again: the stored document unchanged (its time included).
  const std::string again = s.answer("im2", "wyk.production.importRecipe", RoadSession::command(by_text));
  // Compared unmasked on purpose: the masks would turn two different times into the same "T" and
  // hide a rewritten document.
  EXPECT_EQ(value_of(again), value_of(imported));
  EXPECT_EQ(a.masks.masked(again), s.frames.ok("im2", document("$SHARED")));

  // Review and apply the saved recipe as a new Avatar.
  const std::string review = s.answer("ap", "wyk.production.recipeApplyPlan", RoadSession::query(a.by_id + "," + rid));
  const Value plan = value_of(review)["plan"];
  const std::string apply_digest = plan.value("planDigest", "");
  const std::string avatar = plan.value("avatarGlobalObjectId", "");
  ASSERT_TRUE(is_lower_hex_64(apply_digest)) << review;
  ASSERT_FALSE(avatar.empty());
  a.masks.name(apply_digest, "$APPLY_DIGEST");
  a.masks.name(avatar, "$AVATAR");
  // Used for both the recipe's and the current selection, which agree because the recipe was saved
  // from this line and nothing has changed since. The review has turned the material "m-$O" back
  // into this line's source id $SO.
  const std::string selection =
      R"({"avatarPrefab":"Assets/Avatar/Avatar.prefab","outfits":[{"sourceId":"$SO","prefabPath":"Assets/Shirt/Shirt.prefab",)"
      R"("mode":"merge_armature","bone":"","toggleName":"Shirt","active":true}]})";
  EXPECT_EQ(a.masks.masked(review),
            s.frames.ok("ap", R"({"schemaVersion":"0.1","plan":{"runId":"$RUN","recipeId":"$RECIPE","title":"Evening look",)"
                              R"("avatarName":"Avatar","avatarGlobalObjectId":"$AVATAR","planDigest":"$APPLY_DIGEST",)"
                              R"("conflicts":[],"retainedOutfits":0,"overlayBlocker":null,"recipeSelection":)" +
                                  selection + R"(,"currentSelection":)" + selection +
                                  R"(,"targets":[{"globalObjectId":"$AVATAR","name":"Avatar","verified":true}],"fits":[]}})"));
  // The tagged choice is accepted only with a null member: these start no task.
  for (const auto* choice : {R"({"avatar_wins":1})", R"({"avatar_wins":{}})", R"({"avatar_wins":"x"})"}) {
    // The run, recipe and digest are the valid ones from the review, so the choice alone causes
    // the refusal. The replies carry no varying text and need no masks.
    EXPECT_EQ(s.answer("ac", "wyk.production.applyRecipe",
                       RoadSession::command(a.by_id + "," + rid + R"(,"planDigest":")" + apply_digest +
                                            R"(","choice":)" + choice)),
              refusal(s.frames, "ac", "params_invalid", "Choose how to apply the reviewed Recipe."))
        << choice;
  }
  // The digest still holds after the three refusals above, so a refused choice does not use up the
  // review.
  const std::string applying = s.answer(
      "aa", "wyk.production.applyRecipe",
      RoadSession::command(a.by_id + "," + rid + R"(,"planDigest":")" + apply_digest + R"(","choice":"new_avatar")"));
  // name_task registers the mask and hands back the real id, which outcome needs below. An empty
  // id means no task was started.
  const std::string task = a.masks.name_task(applying, "$TASK");
  ASSERT_FALSE(task.empty()) << applying;
  EXPECT_EQ(a.masks.masked(applying),
            s.frames.ok("aa", R"({"schemaVersion":"0.1","operation":"wyk.production.applyRecipe","runId":"$RUN",)"
                              R"("taskId":"$TASK"})"));
  ASSERT_EQ(a.outcome(task), "succeeded");
  // The phase alone would not show that a new object was made, so the id is also compared with the
  // one the review named.
  const Value after = s.value("g2", "wyk.production.get", RoadSession::query(a.by_id));
  EXPECT_EQ(after["phase"], "succeeded");
  EXPECT_NE(after["result"]["facts"]["avatarGlobalObjectId"], avatar);  // a new Avatar object
}

// Runs on a fresh setup with no line prepared: having nothing stored gives an empty list and an ok
// reply, not a refusal.
TEST(ProviderWykProductionRecipes, ListRecipesWithNone) {
  RoadSetup setup;
  RoadSession s(setup);
  EXPECT_EQ(s.answer("lr", "wyk.production.listRecipes", RoadSession::query()),
            s.frames.ok("lr", R"({"schemaVersion":"0.1","recipes":[]})"));
  EXPECT_EQ(s.answer("lf", "wyk.production.listFits", RoadSession::query()),
            s.frames.ok("lf", R"({"schemaVersion":"0.1","fits":[]})"));
}

// The lane rules while the line's reinspection runs and a second one of the
// same line waits behind it. The first run's stand-in editor is held while it
// starts up (the project not yet locked), so the second is admitted and
// queued; once that editor has the project open, a third is refused until it
// ends.
TEST(ProviderWykProductionRecipes, BusyRules) {
  Assembled a;
  ASSERT_FALSE(a.line.run_id.empty());
  auto& s = a.s;
  const test_support::StandinHold starting(a.setup.root() / "release-start");
  const test_support::StandinHold open(a.setup.root() / "release-open");
  fs::create_directories(a.project() / ".qor" / "standin");
  // The stream is a temporary, so the file is flushed and closed when this statement ends, before
  // the reinspection starts the editor that reads it. The directories come first because ofstream
  // does not create them.
  std::ofstream(a.project() / ".qor" / "standin" / "scenario.json")
      << R"({"holds":[)" + starting.entry("start") + "," + open.entry("open") + "]}";
  const std::string running = task_of(s.answer("r1", "wyk.production.reinspect", RoadSession::command(a.by_id)));
  ASSERT_FALSE(s.wait_for(R"("taskId":")" + running + R"(","revision":3,)").empty());  // it runs
  // The second reinspection must be sent while the editor is held here. Sent after the project is
  // open, it would be refused, as r3 is below, and nothing would be waiting.
  ASSERT_NE(starting.wait_reached(), 0);
  const std::string waiting = task_of(s.answer("r2", "wyk.production.reinspect", RoadSession::command(a.by_id)));
  ASSERT_FALSE(waiting.empty());
  const std::string wait_for_work = "Wait for the current production operation to finish.";
  const std::string line_busy = "This line has work running or waiting.";
  // 64 lowercase hex digits, so saveFit gets past its digest check and reaches the busy rule.
  const std::string digest(64, 'a');
  struct Case {
    std::string method, members, detail;
  };
  // Saving, importing and exporting answer with the general sentence, though the last two name no
  // line; the apply review and saveFit answer with the sentence about the line. Several members
  // are unusable, such as the text "qorr0.4.x" or the recipe "r", so a busy reply also shows that
  // this rule is applied before those are judged.
  const std::vector<Case> cases{
      {"wyk.production.saveRecipe", RoadSession::command(a.by_id + R"(,"title":"T")"), wait_for_work},
      {"wyk.production.importRecipe", RoadSession::command(R"("text":"qorr0.4.x")"), wait_for_work},
      // The running-work rule comes before the material source choices.
      {"wyk.production.exportRecipe", RoadSession::command(R"("recipeId":"r","planDigest":"d","sources":[1])"),
       wait_for_work},
      {"wyk.production.recipeApplyPlan", RoadSession::query(a.by_id + R"(,"recipeId":"r")"), line_busy},
      {"wyk.production.saveFit",
       RoadSession::command(a.by_id + R"(,"sourceId":"s","name":"Fit","changesDigest":")" + digest + "\""), line_busy},
  };
  // Keeps counting into the loop at the end of the test: the five cases use b1 to b5 and the three
  // later requests c6 to c8, so no request id repeats.
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "b" + std::to_string(++n);
    EXPECT_EQ(s.answer(id, c.method, c.members), refusal(s.frames, id, "busy", c.detail)) << c.method;
  }
  // The editor takes the project: a further command of the line is refused.
  starting.release();
  // Without this wait the next request could arrive before the project is open and be queued like
  // the second one.
  ASSERT_NE(open.wait_reached(), 0);
  EXPECT_EQ(s.answer("r3", "wyk.production.reinspect", RoadSession::command(a.by_id)),
            refusal(s.frames, "r3", "project_open",
                    "Unity has this line's project open. Close that Unity window, then try again."));
  open.release();
  // Both tasks end (the stand-in answers nothing under a scenario).
  a.outcome(running);
  // The end states are ignored, since these calls only wait. With work still running or queued,
  // the exports below would be answered as busy instead of reaching the check of their sources.
  a.outcome(waiting);
  // Idle again: the material source choices are checked, before the recipe.
  for (const auto& sources : {"[]", R"({"m-a":1})", R"("m-a")"}) {
    const std::string id = "c" + std::to_string(++n);
    // The three values fail in different ways: an array, an object whose value is the number 1
    // instead of a string, and a bare string. The recipe "none" is not stored, yet the reply is
    // about the sources.
    EXPECT_EQ(s.answer(id, "wyk.production.exportRecipe",
                       RoadSession::command(std::string(R"("recipeId":"none","planDigest":"d","sources":)") + sources)),
              refusal(s.frames, id, "recipe_sources_invalid", "Expected material source choices."))
        << sources;
  }
}

TEST(ProviderWykProductionRecipes, SaveRenameAndDeleteAFit) {
  Assembled a;
  ASSERT_FALSE(a.line.run_id.empty());
  auto& s = a.s;
  // Starting from an empty list lets the later listing expect exactly one fit.
  EXPECT_EQ(s.answer("lf0", "wyk.production.listFits", RoadSession::query()),
            s.frames.ok("lf0", R"({"schemaVersion":"0.1","fits":[]})"));
  // An uppercase digest is refused before runId (a number here) is read.
  EXPECT_EQ(s.answer("up", "wyk.production.saveFit",
                     RoadSession::command(R"("runId":5,"sourceId":"s","name":"Fit","changesDigest":")" +
                                          std::string(64, 'A') + "\"")),
            refusal(s.frames, "up", "params_invalid", "A reviewed fit changes digest is required."));

  // The baseline the editor keeps after an assembly and the report of what
  // the user moved since (the stand-in writes neither).
  const auto placement = [](const std::string& path, double y) {
    // std::to_string writes six decimals, so 0.5 becomes 0.500000, which is still a JSON number.
    // Path and height are the only parts that vary.
    return R"({"path":")" + path + R"(","localPosition":{"x":0.0,"y":)" + std::to_string(y) +
           R"(,"z":0.0},"localRotation":{"x":0.0,"y":0.0,"z":0.0,"w":1.0},"localScale":{"x":1.0,"y":1.0,"z":1.0}})";
  };
  // Creates .qor along with bridge if needed, so both files below have their directory.
  fs::create_directories(a.project() / ".qor" / "bridge");
  // Two objects are recorded, the one with the empty path and "Armature", both at height 0. The
  // saved fit's objectCount of 2 agrees with this list, not with the single move reported next.
  std::ofstream(a.project() / ".qor" / "wyk-fit-baseline.json")
      << R"({"schemaVersion":"0.1","runId":")" + a.line.run_id + R"(","garments":[{"sourceId":")" + a.outfit_source +
             R"(","ownerKey":"owner-1","objects":[)" + placement("", 0) + "," + placement("Armature", 0) + "]}]}";
  // Reports just "Armature" as moved, from 0 to 0.5. The run id and source id are the real ones,
  // matching the baseline.
  std::ofstream(a.project() / ".qor" / "bridge" / "wyk-fit-changes.json")
      << R"({"schemaVersion":"0.1","runId":")" + a.line.run_id +
             R"(","writtenAt":"2099-01-01T00:00:00Z","fitChanges":[{"sourceId":")" + a.outfit_source +
             R"(","moved":[)" + placement("Armature", 0.5) + R"(],"missing":[]}]})";
  // The report written above has no digest; the provider adds changesDigest in this reply. The
  // size is asserted before index 0 is read.
  const Value got = s.value("g", "wyk.production.get", RoadSession::query(a.by_id));
  ASSERT_EQ(got["fitChanges"].size(), 1u) << got.dump();
  const std::string digest = got["fitChanges"][0]["changesDigest"];

  // Sends back the digest from the reply above, so the fit saved is the set of changes just read.
  const std::string saved = s.answer("sf", "wyk.production.saveFit",
                                     RoadSession::command(a.by_id + R"(,"sourceId":")" + a.outfit_source +
                                                          R"(","name":"Loose shirt","changesDigest":")" + digest + "\""));
  const std::string fit_id = value_of(saved).value("fitId", "");
  ASSERT_TRUE(fit_id.starts_with("fit-")) << saved;
  a.masks.name(fit_id, "$FIT");
  EXPECT_EQ(a.masks.masked(saved), s.frames.ok("sf", R"({"schemaVersion":"0.1","fitId":"$FIT","name":"Loose shirt",)"
                                                     R"("createdAt":"T","updatedAt":"T"})"));
  // The listing describes garment and Avatar by package digest, prefab path and item name, with no
  // run id or source id of the line.
  EXPECT_EQ(a.answer("lf1", "wyk.production.listFits", RoadSession::query()),
            s.frames.ok("lf1", R"({"schemaVersion":"0.1","fits":[{"fitId":"$FIT","name":"Loose shirt","createdAt":"T",)"
                               R"("updatedAt":"T","garment":{"sha256":"$O","prefabPath":"Assets/Shirt/Shirt.prefab",)"
                               R"("name":"Shirt Item"},"avatar":{"sha256":"$A","prefabPath":"Assets/Avatar/Avatar.prefab",)"
                               R"("name":"Avatar Item"},"objectCount":2}]})"));
  const std::string by_fit = R"("fitId":")" + fit_id + "\"";
  // Only the name changes; the fit keeps its id, so by_fit still serves the deletes below.
  EXPECT_EQ(a.answer("rn", "wyk.production.renameFit", RoadSession::command(by_fit + R"(,"name":"Tight shirt")")),
            s.frames.ok("rn", R"({"schemaVersion":"0.1","fitId":"$FIT","name":"Tight shirt"})"));
  EXPECT_EQ(a.answer("d1", "wyk.production.deleteFit", RoadSession::command(by_fit)),
            s.frames.ok("d1", R"({"schemaVersion":"0.1","fitId":"$FIT"})"));
  // Deleting twice is not silently accepted: the second request is refused because the id no
  // longer exists, and the list is empty again.
  EXPECT_EQ(s.answer("d2", "wyk.production.deleteFit", RoadSession::command(by_fit)),
            refusal(s.frames, "d2", "fit_not_found", "There is no saved fit with this ID."));
  EXPECT_EQ(s.answer("lf2", "wyk.production.listFits", RoadSession::query()),
            s.frames.ok("lf2", R"({"schemaVersion":"0.1","fits":[]})"));
}

}  // namespace
}  // namespace qor::e2e::provider_wyk_production_recipes_test
