/*
 * Drives one provider session through a fixed sequence of requests: handshake, library sync,
 * download, production line, recipe, turntable, upload and finally the material road. walk_road
 * takes ids, digests and a revision out of the answers and puts them into later requests, so the
 * steps cannot be reordered freely. Request bodies are mostly JSON text joined by hand, and the
 * helpers above it search answers by content where the exact nesting does not matter. A StepFailed
 * leaves the walk at once, so no later step runs on a missing result.
 */
#include "road.h"

#include <fmt/format.h>

#include <functional>

#include "acquisition/marketplace/site.h"
#include "support/digest.h"

namespace qor::demo {

namespace fs = std::filesystem;

namespace {

// These ids are chosen here, not by the provider, and have to agree across requests: the sync run
// in begin, ingest and finish, the batch from beginDownload to downloadStatus, and the download id
// in the staged file's name, its events and the settled report.
const std::string kSyncRun = "catalog-sync-demo";
const std::string kBatch = "library-download-demo";
const std::string kDownload = "d-demo-1";
const std::string kFetchedAt = "2026-05-01T10:00:00Z";

// The first object within `v` (itself included) for which `pred` holds.
const Value* find_object(const Value& v, const std::function<bool(const Value&)>& pred) {
  // Depth first, an object before its members, so an outer match wins over one nested in it. The
  // result points into `v` and is valid only while `v` lives.
  if (v.is_object() && pred(v)) return &v;
  if (v.is_object() || v.is_array()) {
    for (const auto& child : v) {
      if (const Value* found = find_object(child, pred)) return found;
    }
  }
  return nullptr;
}

// The task id an answer names: its "taskId", else its "task" text.
std::string task_of(const Value& answer) {
  // Both shapes of answer work: {"task":{"taskId":"t1"}} gives t1 through the nested object, and
  // {"task":"t1"} gives t1 through the fallback, as no object there has a taskId.
  const Value* with = find_object(answer, [](const Value& o) { return !text(o, "taskId").empty(); });
  if (with) return text(*with, "taskId");
  return text(answer, "task");
}

// Only 1 takes the singular: 1 gives "1 item", 0 gives "0 items".
std::string count(std::size_t n, const char* one, const char* many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// "?" keeps a missing or wrongly typed list apart from an empty one, which gives "0".
std::string size_of(const Value& v) { return v.is_array() ? std::to_string(v.size()) : "?"; }

// The id of the production source whose name ends with `file_name`.
std::string source_named(const Value& listing, const std::string& file_name) {
  // Looks at each string member of an object with a sourceId, so the name may stand under any key.
  // Comparing the end lets "Outfit/Shirt.unitypackage" match "Shirt.unitypackage"; the first match
  // in the listing wins, and no match gives an empty string.
  const Value* row = find_object(listing, [&](const Value& o) {
    if (text(o, "sourceId").empty()) return false;
    for (const auto& [key, member] : o.items()) {
      if (member.is_string() && member.get<std::string>().ends_with(file_name)) return true;
    }
    return false;
  });
  return row ? text(*row, "sourceId") : "";
}

// The download events the shell reports for the staged ZIP.
std::string download_events(const fs::path& staged, std::uintmax_t bytes) {
  // The members both events share. The text opens an object and ends with a comma, so each event
  // must add at least one member and its own closing brace.
  const std::string base = R"({"schemaVersion":"0.1","downloadId":")" + kDownload + R"(","attempt":1,"sourceUrl":)" +
                           json_text(acquisition::configured_marketplace_site().root + "/downloadables/" +
                                  std::to_string(kDownloadable)) +
                           R"(,"resumable":true,)";
  // Two objects joined by a comma without brackets; the caller places them inside its "events"
  // array. The path and the file name go through json_text, which the byte count, a plain number,
  // does not need.
  return base + R"("kind":"download.started","occurredAt":"2026-05-01T10:01:00.000Z"},)" + base +
         R"("kind":"download.completed","occurredAt":"2026-05-01T10:01:05.000Z","storedPath":)" +
         json_text(staged.string()) + R"(,"receivedBytes":)" + std::to_string(bytes) + R"(,"suggestedFileName":)" +
         json_text(kZipName) + "}";
}

}  // namespace

// Builds the page from the same constants the later steps use, so the product and downloadable
// numbers asked for in library.beginDownload are those the page links to. The title and ZIP name
// are inserted without HTML escaping and so must hold no markup characters.
std::string library_page_html() {
  return fmt::format(
      "<!doctype html><html><body><main>"
      "<div class='border-b'><a href='/items/{0}'>{1}</a></div>"
      "<div><div class='text-14'>{2}</div><a class='js-download-button' data-href='/downloadables/{3}'>Download</a></div>"
      "<div class='pager'></div></main></body></html>",
      kProduct, kProductTitle, kZipName, kDownloadable);
}

// Each step runs in a block of its own, so its Step object is destroyed before the next one is
// made. A value that a later step needs is therefore declared outside the block that fills it.
void walk_road(Session& s, const RoadPlaces& places) {
  const std::string product = "booth:" + std::to_string(kProduct);
  {
    Step step(s, "handshake");
    s.send(R"({"frameVersion":"0.1","frameId":"h1","kind":"handshake"})");
    std::optional<std::string> line;
    // Skips every frame that does not answer h1. The 60 seconds are given anew to each next()
    // call, so they bound the wait for one line, not the whole handshake. The match is on text and
    // expects no space after the colon.
    while ((line = s.next(std::chrono::seconds(60))) && line->find(R"("frameId":"h1")") == std::string::npos) {
    }
    if (!line) throw StepFailed("handshake: no answer", "");
    const auto answer = support::json::parse(*line);
    if (!answer) throw StepFailed("handshake: the answer is not JSON", *line);
    step.done("provider " + text((*answer)["payload"], "providerBuildId") + ", contract " +
              text((*answer)["payload"], "contractVersion"));
  }

  // The shell fetched the user's library page on the account site and hands
  // it in within a sync run.
  {
    Step step(s, "catalog.beginLibrarySync");
    const Value v = step.ask("catalog.beginLibrarySync",
                             command(R"("runId":)" + json_text(kSyncRun) + R"(,"libraryTypes":["bought"])", "0.3"));
    step.done("run " + text(v, "runId") + " " + text(v, "state"));
  }
  {
    Step step(s, "catalog.ingestLibraryPage");
    // Built as a Value so that the writer escapes the page's quotes and line breaks, which plain
    // joining would leave to break the JSON.
    Value params = Value::object();
    params["runId"] = kSyncRun;
    params["libraryType"] = "bought";
    params["pageNumber"] = 1;
    // The page number stands both here and in pageNumber; the two have to agree.
    params["sourceUrl"] = acquisition::configured_marketplace_site().account_origin + "/library?page=1";
    params["html"] = read_bytes(places.library_page);
    params["fetchedAt"] = kFetchedAt;
    std::string members = support::json::write_compact(params);
    // command() is given bare members, so the outer braces come off: {"a":1} has 7 characters, and
    // substr(1, 5) leaves "a":1.
    const Value v = step.ask("catalog.ingestLibraryPage", command(members.substr(1, members.size() - 2), "0.3"));
    // A count of -1 in the summary means that the answer had no such member, which 0 would hide.
    step.done(fmt::format("{} parsed, {} stored, {} rejected", v.value("parsedCount", -1),
                          v.value("upsertedCount", -1), size_of(v["rejectedItems"])));
  }
  {
    Step step(s, "catalog.finishLibrarySync");
    const Value v = step.ask("catalog.finishLibrarySync",
                             command(R"("runId":)" + json_text(kSyncRun) + R"(,"outcome":"completed")", "0.3"));
    step.done(fmt::format("{}, {} page(s), {} product(s)", text(v, "state"), v.value("pages", -1),
                          v.value("upsertedCount", -1)));
  }

  // The download: the batch, the shell's transfer into downloads-staging and
  // its report, and the batch storing the ZIP and expanding it.
  {
    Step step(s, "library.beginDownload");
    // This request spells out its own kind, commandId and schemaVersion instead of going through
    // command(). The batch id is sent along, and later requests refer to the batch by it.
    const Value v = step.ask("library.beginDownload",
                             R"(,"kind":"command","commandId":"demo-download","params":{"schemaVersion":"0.1","batchId":)" +
                                 json_text(kBatch) + R"(,"productId":)" + json_text(product) +
                                 R"(,"downloadableIds":[)" + std::to_string(kDownloadable) + "]}");
    step.done("batch " + text(v, "batchId") + " " + text(v, "state") + ", " + size_of(v["files"]) + " file(s) " +
              (v["files"].is_array() && !v["files"].empty() ? text(v["files"][0], "phase") : ""));
  }
  {
    Step step(s, "download.ingest");
    // Plays the shell's part: the file is complete in the staging folder before any event mentions
    // it. Its size is then read from the copy itself, so receivedBytes agrees with what lies at
    // storedPath.
    const fs::path staged = places.staging / (kDownload + ".part");
    fs::create_directories(places.staging);
    fs::copy_file(places.bought_zip, staged, fs::copy_options::overwrite_existing);
    const Value v = step.ask("download.ingest", R"(,"params":{"schemaVersion":"0.1","events":[)" +
                                                    download_events(staged, fs::file_size(staged)) + "]}");
    step.done(fmt::format("{} staged ({} bytes): {} folded, {} rejected", staged.filename().string(),
                          fs::file_size(staged), v.value("folded", -1), size_of(v["rejected"])));
  }
  std::string zip_entry;
  {
    Step step(s, "library.observeDownload");
    // Ties the transfer to the batch: downloadId is the one the events carried, while batchId and
    // downloadableId name the file that was asked for.
    step.ask("library.observeDownload",
             R"(,"kind":"command","commandId":"demo-observe","params":{"schemaVersion":"0.1","batchId":)" +
                 json_text(kBatch) + R"(,"downloadableId":)" + std::to_string(kDownloadable) +
                 R"(,"outcome":"settled","downloadId":)" + json_text(kDownload) + "}");
    // The batch id serves as the task id here. The status is asked for only afterwards, so that it
    // shows the finished batch.
    step.succeeded(kBatch);
    const Value v = step.ask("library.downloadStatus", query(R"("batchId":)" + json_text(kBatch)), "-status");
    // The conditional yields a copy, as one branch is a temporary; the reference keeps that copy
    // alive to the end of the block. Without files it is a null Value, and the phase check below
    // stops the walk.
    const Value& file = v["files"].is_array() && !v["files"].empty() ? v["files"][0] : Value();
    zip_entry = text(file, "entryId");
    // The walk cannot go on without a stored ZIP: its entry id names the warehouse folder searched
    // on the material road.
    if (text(file, "phase") != "stored") throw StepFailed("library.observeDownload: the ZIP was not stored", v.dump());
    step.done("batch " + text(v, "state") + ": " + text(file, "fileName") + " " + text(file, "phase") + " as " +
              zip_entry + ", " + text(file, "artifactSha256").substr(0, 19) + "…");
  }
  std::string avatar_copy, outfit_copy;
  {
    Step step(s, "library.list");
    const Value v = step.ask("library.list", query());
    // The production lines offer every package of the library, those inside
    // the ZIP included.
    const Value lines = step.ask("wyk.production.list", query(), "-sources");
    // These source ids go into both the sources and the selection below, so a package that is not
    // found ends the walk here instead of in a later request.
    avatar_copy = source_named(lines, "Avatar.unitypackage");
    outfit_copy = source_named(lines, "Shirt.unitypackage");
    if (avatar_copy.empty() || outfit_copy.empty()) {
      throw StepFailed("wyk.production.list: the ZIP's packages are not offered", lines.dump());
    }
    // The title only decorates the summary. It comes from the first item, and when there is none
    // the text leaves out the brackets too.
    std::string title;
    if (v["items"].is_array() && !v["items"].empty()) {
      const Value* named = find_object(v["items"][0], [](const Value& o) { return !text(o, "title").empty(); });
      title = named ? text(*named, "title") : "";
    }
    step.done(fmt::format("{} in the library{}; packages {} and {}", count(v.value("total", 0), "item", "items"),
                          title.empty() ? "" : " (\"" + title + "\")", avatar_copy, outfit_copy));
  }

  // A production line of the avatar and the outfit.
  const std::string sources = R"("sources":[{"sourceId":)" + json_text(avatar_copy) +
                              R"(,"role":"avatar"},{"sourceId":)" + json_text(outfit_copy) + R"(,"role":"outfit"}])";
  // Sent unchanged with both plan and assemble, since the digest assemble hands back belongs to
  // the plan made for this selection. The outfit's sourceId repeats the one in sources, and the
  // prefab paths are those packed into the two packages.
  const std::string selection =
      R"("selection":{"avatarPrefab":"Assets/Avatar/Avatar.prefab","outfits":[{"sourceId":)" + json_text(outfit_copy) +
      R"(,"prefabPath":"Assets/Shirt/Shirt.prefab","mode":"merge_armature","bone":"","toggleName":"Shirt","active":true}]})";
  std::string run_id;
  {
    Step step(s, "wyk.production.prepare");
    const Value v = step.ask("wyk.production.prepare",
                             command(sources + R"(,"editorPath":)" + json_text(places.editor.string())));
    // The line's id is in the immediate answer, while the work itself goes on as a task, which has
    // to succeed before the line can be planned.
    run_id = text(v, "runId");
    const auto events = step.succeeded(task_of(v));
    step.done("line " + run_id + ": work project made, packages resolved, " + count(events.size(), "event", "events"));
  }
  // A bare member without braces, so that requests can join it to others with commas.
  const std::string by_id = R"("runId":)" + json_text(run_id);
  std::string plan_digest;
  {
    Step step(s, "wyk.production.plan");
    const Value v = step.ask("wyk.production.plan", query(by_id + "," + selection));
    plan_digest = text(v, "planDigest");
    step.done("plan " + plan_digest.substr(0, 12) + "…");
  }
  {
    Step step(s, "wyk.production.assemble");
    // Carries the digest from the plan step, so assembly is asked for with reference to that very
    // plan.
    const Value v = step.ask("wyk.production.assemble",
                             command(by_id + "," + selection + R"(,"planDigest":)" + json_text(plan_digest)));
    const auto events = step.succeeded(task_of(v));
    step.done("task " + task_of(v) + " succeeded, " + count(events.size(), "event", "events"));
  }
  {
    Step step(s, "wyk.production.previewImage");
    // The preview's path is known only from the line's facts, so this step asks twice: first for
    // the line, then for the image at the first path listed.
    const Value got = step.ask("wyk.production.get", query(by_id), "-get");
    const Value& previews = got["result"]["facts"]["previews"];
    const std::string front = previews.is_array() && !previews.empty() ? text(previews[0], "path") : "";
    const Value v = step.ask("wyk.production.previewImage", query(by_id + R"(,"path":)" + json_text(front)));
    // The size counts Base64 characters, not image bytes: 3000 bytes come to 4000 characters.
    step.done("line " + text(got, "phase") + ", " + size_of(previews) + " preview(s); " + text(v, "mediaType") + " of " +
              std::to_string(text(v, "data").size()) + " Base64 characters");
  }

  // A recipe of the assembled look, applied as a new avatar.
  {
    Step step(s, "wyk.production.reinspect");
    const Value v = step.ask("wyk.production.reinspect", command(by_id));
    // Waits for the task to succeed, so the recipe is saved only after the avatar has been read
    // back.
    step.succeeded(task_of(v));
    step.done("the assembled avatar read back from the editor");
  }
  std::string recipe_id;
  {
    Step step(s, "wyk.production.saveRecipe");
    const Value v = step.ask("wyk.production.saveRecipe", command(by_id + R"(,"title":"Evening look")"));
    // The recipe lies two levels down in this answer, and its id is what the apply steps use.
    const Value& recipe = v["document"]["recipe"];
    recipe_id = text(recipe, "recipeId");
    step.done("recipe " + recipe_id + " \"" + text(recipe, "title") + "\", " + size_of(recipe["materials"]) +
              " material(s), editor " + text(recipe, "editorVersion"));
  }
  const std::string by_recipe = R"("recipeId":)" + json_text(recipe_id);
  std::string apply_digest;
  {
    Step step(s, "wyk.production.recipeApplyPlan");
    const Value v = step.ask("wyk.production.recipeApplyPlan", query(by_id + "," + by_recipe));
    // Here the digest is inside "plan", whereas wyk.production.plan has it at the top of its
    // answer.
    apply_digest = text(v["plan"], "planDigest");
    step.done("plan " + apply_digest.substr(0, 12) + "…, " + size_of(v["plan"]["conflicts"]) + " conflict(s), " +
              size_of(v["plan"]["targets"]) + " target(s)");
  }
  {
    Step step(s, "wyk.production.applyRecipe");
    // Names the same line and recipe as the apply plan, together with that plan's digest; a change
    // to either id needs a new plan first.
    const Value v = step.ask("wyk.production.applyRecipe",
                             command(by_id + "," + by_recipe + R"(,"planDigest":)" + json_text(apply_digest) +
                                     R"(,"choice":"new_avatar")"));
    step.succeeded(task_of(v));
    step.done("task " + task_of(v) + " succeeded: the recipe applied as a new avatar");
  }

  // The release: a turntable, then the upload through the editor.
  {
    Step step(s, "wyk.production.bakeTurntable");
    const Value v = step.ask("wyk.production.bakeTurntable", command(by_id));
    // The bake has to succeed before the next steps, which ask for a frame and for the turntable's
    // state.
    const auto events = step.succeeded(task_of(v));
    step.done("task " + task_of(v) + " succeeded, " + count(events.size(), "event", "events"));
  }
  {
    Step step(s, "wyk.production.turntableFrame");
    // Index 0 is the first frame, so the request holds for a turntable of any length above zero.
    const Value v = step.ask("wyk.production.turntableFrame", query(by_id + R"(,"index":0)"));
    step.done("frame " + std::to_string(v.value("index", -1)) + ": " + text(v, "mediaType") + ", " +
              std::to_string(text(v, "data").size()) + " Base64 characters");
  }
  {
    Step step(s, "wyk.production.releaseState");
    const Value v = step.ask("wyk.production.releaseState", query(by_id));
    const Value& turntable = v["turntable"];
    // value() works only on an object, so each use is guarded; a line without a turntable is
    // summed up as 0 frames of 0 px, current false.
    step.done(fmt::format("turntable {} frames of {} px, current {}; {} upload(s)",
                          turntable.is_object() ? turntable.value("frames", 0) : 0,
                          turntable.is_object() ? turntable.value("size", 0) : 0,
                          turntable.is_object() && turntable.value("current", false), size_of(v["uploads"])));
  }
  {
    Step step(s, "wyk.production.upload");
    const Value v = step.ask("wyk.production.upload",
                             command(by_id + R"(,"avatarName":"Kitsune","rightsConfirmed":true)"));
    step.succeeded(task_of(v));
    // Asked again after the task, because the upload's state, stage and avatar id are read from
    // the release state and not from the task.
    const Value state = step.ask("wyk.production.releaseState", query(by_id), "-state");
    const Value& upload = state["uploads"].is_array() && !state["uploads"].empty() ? state["uploads"][0] : Value();
    step.done("\"" + text(upload, "avatarName") + "\" " + text(upload, "state") + " at stage " +
              text(upload, "stage") + ", avatar id " + text(upload, "blueprintId"));
  }
  // The upload left the editor open on the work project, as it would be for
  // the user; the walk closes it.
  write_bytes(places.root / "wyk-production" / "projects" / run_id / ".qor" / "standin" / "quit", "");

  // The material road: the outfit from the download imported into a Unity
  // project of the user's, planned, confirmed and recorded.
  fs::path outfit_folder;
  // Searches the whole entry, so the walk need not know how deep the expanded ZIP lies. It keeps
  // the folder holding the package, since the inspection takes a source folder and not a file.
  for (const auto& e : fs::recursive_directory_iterator(places.root / "warehouse" / zip_entry)) {
    if (e.path().filename() == "Shirt.unitypackage") outfit_folder = e.path().parent_path();
  }
  std::string inspection;
  {
    Step step(s, "production.startInspection");
    Value params = Value::object();
    params["sourceFolder"] = outfit_folder.string();
    params["projectRoot"] = places.material_project.string();
    params["artifactOutputRoot"] = (places.root / "production-artifacts").string();
    params["projectId"] = "kitsune";
    // The compact text is a whole object and becomes "params" as it stands, unlike the library
    // page's, which lost its braces for command().
    const Value v = step.ask("production.startInspection",
                             R"(,"commandId":"demo-inspect","params":)" + support::json::write_compact(params));
    inspection = text(v, "inspectionId");
    step.done("inspection " + inspection + " of " + outfit_folder.filename().string() + "/, task " +
              text(v["task"], "state"));
  }
  std::string plan_id, observed;
  {
    Step step(s, "production.requestPlan");
    const Value v = step.ask("production.requestPlan", R"(,"commandId":"demo-plan","params":{"inspectionId":)" +
                                                           json_text(inspection) + R"(,"mode":"direct_unity_package"})");
    // The answer names the plan and the revision a confirmation must have seen.
    plan_id = text(v, "planId");
    // Kept as JSON text because it is pasted unquoted into the confirmation: a revision 3 stays 3,
    // a string keeps its quotes, and a missing one becomes null.
    observed = v.contains("revision") ? support::json::write_compact(v["revision"]) : "null";
    step.done("plan " + plan_id + " (direct_unity_package), revision " + observed);
  }
  std::string record;
  {
    Step step(s, "production.confirmPlan");
    const Value v = step.ask("production.confirmPlan", R"(,"commandId":"demo-confirm","params":{"planId":)" +
                                                           json_text(plan_id) +
                                                           R"(,"riskChoice":"continue","observedRevision":)" + observed +
                                                           "}");
    const auto events = step.succeeded(task_of(v));
    // The outcome is taken from the task's last event, two payloads deep, so there must be at
    // least one event. The reference points into `events`, which has to outlive it.
    const Value& outcome = events.back()["payload"]["payload"];
    record = text(outcome, "buildRecordId");
    step.done("material run " + text(outcome, "status") + ", rollback " + text(outcome, "rollback") + ", record " +
              record);
  }
  {
    Step step(s, "production.getBuildRecord");
    // Reads the record back by the id from that last event, which shows that the run was recorded
    // and not only reported.
    const Value v = step.ask("production.getBuildRecord", R"(,"params":{"buildRecordId":)" + json_text(record) + "}");
    const Value& r = v["buildRecord"];
    std::string stages;
    // The separator goes in only once there is text before it: stages "a" and "b" give "a > b".
    // Each stage must be a string.
    for (const auto& stage : r["stages"]) stages += (stages.empty() ? "" : " > ") + stage.get<std::string>();
    step.done(text(r, "status") + ": " + stages + "; validation " +
              text(r["evidenceSummary"]["validation"], "status"));
  }
}

}  // namespace qor::demo
