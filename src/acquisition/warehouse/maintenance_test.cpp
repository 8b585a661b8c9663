/*
 * Tests the maintenance tasks through their submit functions, with a fake generation service that
 * writes a small archive into the publish folder. The fixture creates entries whose files and
 * store records agree; a test then alters one side, runs a task to its end, and checks the stored
 * task, its error parameters and the files on disk. Two tests run a warehouse import instead: one
 * compares the event and result texts with what their values would give, the other follows new
 * entries into generation tasks. The last one checks the publish folders directly.
 */
#include "acquisition/warehouse/maintenance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "acquisition/library_download/library_test_util.h"
#include "acquisition/warehouse/warehouse_import.h"
#include "acquisition/warehouse/warehouse_test_util.h"
#include "bdl-store/artifacts.h"
#include "orchestrator/task_store/task_rows.h"
#include "support/digest.h"

namespace qor::acquisition::maintenance_test {
namespace {

namespace fs = std::filesystem;
namespace oc = orchestrator;
using support::json::Value;

// Publishes "<entry display name>-0.1.0.zip" holding `bytes`; `claimed`
// overrides the digest it reports.
struct FakeGeneration final : VpmGenerationService {
  std::string bytes = "vpm archive";
  std::optional<std::string> claimed;
  // When set, it is returned before anything is written, and it takes precedence over `claimed`.
  std::optional<MaterialFailure> failure;
  // The publish folder of the latest call, kept so that a test can check it is gone once the task
  // has ended.
  fs::path last_publish;
  std::expected<MaterializedPackage, MaterialFailure> materialize_warehouse_item(
      const std::vector<std::pair<std::string, std::string>>& sources, const std::string&, const support::BeneathDir&,
      const support::BeneathDir& publish_folder, const std::string&, std::shared_ptr<std::atomic<bool>>) override {
    const fs::path publish = publish_folder.path();
    last_publish = publish;
    // run_vpm_generation refuses an entry without originals before it calls the service, so an
    // empty list here would mean that check was passed by.
    EXPECT_FALSE(sources.empty());
    if (failure) return std::unexpected(*failure);
    testing::write_file(publish / "com.qor.item-0.1.0.zip", bytes);
    return MaterializedPackage{"com.qor.item", publish / "com.qor.item-0.1.0.zip",
                               claimed.value_or(support::sha256_prefixed(bytes))};
  }
};

struct Maintenance : testing::LibraryFixture {
  // Shared with the submitted tasks. Tests change its fields between runs, which works because
  // finish() waits for each task before the next change.
  std::shared_ptr<FakeGeneration> generation = std::make_shared<FakeGeneration>();
  // One object for generation and deletion alike, so tasks of one entry exclude each other as they
  // do in use.
  std::shared_ptr<EntryLocks> locks = std::make_shared<EntryLocks>();
  fs::path root() const { return dir / "warehouse"; }

  // An item in generate_vpm with originals (relative, bytes) and, when
  // given, a generated copy.
  std::string entry(const std::vector<std::pair<std::string, std::string>>& originals,
                    std::optional<std::string> generated = {}, bool own_mode = true) {
    auto item = bdl::create_warehouse_item(*bdl, bdl::IdSource{}, "Item", "imported_material", "2026-01-01T00:00:00.000Z");
    EXPECT_TRUE(item.has_value());
    // Without a mode of its own the entry falls back to the default passed in the request, which
    // is how the invalid_state case is set up.
    if (own_mode) {
      EXPECT_TRUE(bdl::set_item_artifact_mode(*bdl, item->warehouse_item_id, bdl::ArtifactMode::generate_vpm));
    }
    // Writes the file and records the digest of the same bytes, so a generated copy passes the
    // deletion check until a test overwrites the file.
    auto add = [&](const std::string& rel, const std::string& bytes, bdl::ArtifactRole role) {
      const fs::path path = root() / item->folder_name / rel;
      testing::write_file(path, bytes);
      const auto sha = support::sha256_prefixed(bytes);
      EXPECT_TRUE(bdl::register_local_artifact(*bdl, {sha, static_cast<std::int64_t>(bytes.size()), {}, {}, "2026-01-01T00:00:00.000Z"}));
      EXPECT_TRUE(bdl::add_artifact_copy(*bdl, bdl::IdSource{}, item->warehouse_item_id, sha, rel, path.string(), role,
                                         "2026-01-01T00:00:00.000Z"));
    };
    for (const auto& [rel, bytes] : originals) add(rel, bytes, bdl::ArtifactRole::original);
    if (generated) add("vpm/gen.zip", *generated, bdl::ArtifactRole::generated_vpm);
    return item->warehouse_item_id;
  }

  // Waits for the task to end and reads it back from the store, so the callers see the final
  // state, error and result.
  oc::StoredTask finish(std::expected<oc::TaskReceipt, oc::TaskAppError> receipt) {
    EXPECT_TRUE(receipt.has_value());
    EXPECT_TRUE(wait_terminal(receipt->task_id));
    return task(receipt->task_id);
  }
  // The default mode here is use_original_unitypackage, so a successful run shows that the entry's
  // own generate_vpm mode overrides the request's default.
  oc::StoredTask generate(const std::string& id, bdl::ArtifactMode mode = bdl::ArtifactMode::use_original_unitypackage) {
    return finish(submit_vpm_generation_task(service->runtime, bdl, generation, locks,
                                             VpmGenerationRequest{"corr", id, support::RootName::named(root()), std::nullopt, mode}));
  }
  oc::StoredTask remove(const std::string& id) {
    return finish(submit_delete_originals_task(service->runtime, bdl, locks,
                                               DeleteOriginalsRequest{"corr", id, bdl::ArtifactMode::generate_vpm,
                                                                      support::RootName::named(root())}));
  }
};

// A task without an error gives an empty text, so a comparison with an expected code fails cleanly
// instead of reading an absent error.
std::string code_of(const oc::StoredTask& t) { return t.error ? t.error->code : ""; }
// A missing error, missing parameter list or missing name all give an empty text. The parameter
// must hold a string, as std::get throws for another type.
std::string param(const oc::StoredTask& t, const std::string& name) {
  if (!t.error || !t.error->params || !t.error->params->contains(name)) return "";
  return std::get<std::string>(t.error->params->at(name));
}

// Walks generation through its success and then its refusals, reusing one fixture. The fake's
// `claimed` and `failure` stay set once assigned, so the order of the cases matters.
TEST(WarehouseMaintenance, GenerationCopiesRecordsAndRefuses) {
  Maintenance m;
  const std::string id = m.entry({{"b.unitypackage", "b"}, {"a.unitypackage", "a"}});
  auto done = m.generate(id);
  ASSERT_EQ(done.state, oc::TaskState::succeeded) << code_of(done);
  // The request named no import, so the result has no importCorrelationId key at all, rather than
  // one holding null.
  EXPECT_EQ(support::json::write_compact(*done.result),
            R"({"correlationId":"corr","warehouseItemId":")" + id +
                R"(","packageId":"com.qor.item","archiveRelativePath":"vpm/com.qor.item-0.1.0.zip","archiveSha256":")" +
                support::sha256_prefixed("vpm archive") + "\"}");
  EXPECT_EQ(testing::read_file(m.root() / id / "vpm" / "com.qor.item-0.1.0.zip"), "vpm archive");
  EXPECT_FALSE(fs::exists(m.generation->last_publish));  // the publish folder goes after the copy
  // The first run recorded a generated_vpm copy, which is enough to refuse the second.
  EXPECT_EQ(code_of(m.generate(id)), "qor.warehouse.already_generated");

  const std::string plain = m.entry({{"a.unitypackage", "a"}}, std::nullopt, false);
  auto refused = m.generate(plain);
  EXPECT_EQ(code_of(refused), "qor.warehouse.invalid_state");
  EXPECT_EQ(param(refused, "effectiveMode"), "use_original_unitypackage");
  EXPECT_EQ(code_of(m.generate("whi-none")), "qor.warehouse.entry_not_found");
  // This entry has a generated copy and no originals, so it would meet both refusals; the expected
  // code fixes that the originals are checked first.
  EXPECT_EQ(code_of(m.generate(m.entry({}, "gen"))), "qor.warehouse.no_original_material");

  // The fake still writes "vpm archive" but reports the digest of "other", so the digest of the
  // copied file cannot match.
  m.generation->claimed = support::sha256_prefixed("other");
  const std::string drift = m.entry({{"a.unitypackage", "a2"}});
  auto drifted = m.generate(drift);
  EXPECT_EQ(code_of(drifted), "qor.warehouse.generation_failed");
  EXPECT_EQ(param(drifted, "code"), "qor.warehouse.copy_drift");
  // The copied file stays after a mismatch, although the task failed.
  EXPECT_TRUE(fs::exists(m.root() / drift / "vpm" / "com.qor.item-0.1.0.zip"));
  // `claimed` is still set but no longer matters, because the fake returns the failure first.
  m.generation->failure = MaterialFailure{"qor.material.cancelled", true};
  auto cancelled = m.generate(m.entry({{"a.unitypackage", "a3"}}));
  // Cancellation inside the service makes the task failed, not cancelled, and the service's own
  // code gives way to the fixed generation_cancelled.
  EXPECT_EQ(cancelled.state, oc::TaskState::failed);
  EXPECT_EQ(param(cancelled, "code"), "qor.warehouse.generation_cancelled");
  EXPECT_EQ(param(cancelled, "reason"), "cancelled at a package boundary");
}

// Covers the two refusals that leave originals alone, a full deletion, and an original that can be
// reached only through a link.
TEST(WarehouseMaintenance, DeletionVerifiesThenRemovesOriginalsInsideTheRoot) {
  Maintenance m;
  EXPECT_EQ(param(m.remove(m.entry({{"a.unitypackage", "a"}})), "reason"), "the entry holds no generated VPM artifact");
  const std::string altered = m.entry({{"a.unitypackage", "a"}}, "gen");
  // Overwrites the file but not its record, so the digest of "changed" meets the recorded digest
  // of "gen".
  testing::write_file(m.root() / altered / "vpm/gen.zip", "changed");
  auto refused = m.remove(altered);
  EXPECT_EQ(code_of(refused), "qor.warehouse.generated_artifact_missing");
  EXPECT_NE(param(refused, "reason").find(" hashes to " + support::sha256_prefixed("changed")), std::string::npos);
  // The original is still there, which shows that the check comes before the first unlink.
  EXPECT_TRUE(fs::exists(m.root() / altered / "a.unitypackage"));

  const std::string id = m.entry({{"a.unitypackage", "a"}, {"b.unitypackage", "b"}}, "gen");
  // unlink_original treats a missing file as deleted, so the expected count below is 2 and both
  // paths are listed, in the order the copies were added.
  fs::remove(m.root() / id / "a.unitypackage");  // removed by hand: still counted
  auto done = m.remove(id);
  ASSERT_EQ(done.state, oc::TaskState::succeeded) << code_of(done);
  EXPECT_EQ(support::json::write_compact(*done.result),
            R"({"correlationId":"corr","warehouseItemId":")" + id +
                R"(","deletedCount":2,"deletedRelativePaths":["a.unitypackage","b.unitypackage"],"keptGeneratedSha256":")" +
                support::sha256_prefixed("gen") + "\"}");
  EXPECT_FALSE(fs::exists(m.root() / id / "b.unitypackage"));
  EXPECT_TRUE(fs::exists(m.root() / id / "vpm/gen.zip"));

  // An original recorded through a linked folder that leads outside the root stays.
  const std::string planted = m.entry({}, "gen");
  testing::write_file(m.dir / "outside" / "keep.txt", "keep");
  // By its text the recorded path lies below the root, and only the link leads out. A check that
  // compared path texts alone would let the file outside be deleted.
  fs::create_directory_symlink(m.dir / "outside", m.root() / planted / "linked");
  const auto sha = support::sha256_prefixed("keep");
  // The size 4 is the length of "keep", so the record agrees with the file and the link is the
  // only thing wrong with this original.
  ASSERT_TRUE(bdl::register_local_artifact(*m.bdl, {sha, 4, {}, {}, "2026-01-01T00:00:00.000Z"}));
  ASSERT_TRUE(bdl::add_artifact_copy(*m.bdl, bdl::IdSource{}, planted, sha, "linked/keep.txt",
                                     (m.root() / planted / "linked" / "keep.txt").string(), bdl::ArtifactRole::original,
                                     "2026-01-01T00:00:00.000Z"));
  // The refusal comes from unlink_original and ends the task with the file error, before the store
  // record is dropped.
  EXPECT_EQ(code_of(m.remove(planted)), "qor.warehouse.maintenanceIoFailed");
  EXPECT_EQ(testing::read_file(m.dir / "outside" / "keep.txt"), "keep");
}

// The command form's copy reports and its result are written as text, never
// as values: each must be the bytes its value would give (the journal's, the
// published event's, and so the client's), in order, one per file copied
// (a name with a backslash is skipped, and the import warns).
TEST(WarehouseMaintenance, ImportWritesItsReportsAndResultAsTheirValuesWould) {
  Maintenance m;
  const fs::path source = m.dir / "material";
  // The names hold what JSON text has to escape or carry through: a quote, a tab, a control
  // character, and two-byte and four-byte UTF-8 characters in a folder name. The sizes 3, 0, 5000
  // and 4 all differ, so each report can be matched to a file.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"Model.asset", "pkg"}, {"q\"uote.meta", ""}, {"tab\t\x01.meta", std::string(5000, 'x')},
      {"\xc3\xa9\xf0\x9f\x98\x80/deep.meta", "meta"}};
  testing::write_file(source / "back\\slash.meta", "skipped");
  for (const auto& [name, bytes] : files) testing::write_file(source / name, bytes);
  // Subscribed before the import is submitted, so that its first events are received as well.
  auto events = oc::subscribe_task_events(*m.service->runtime);
  WarehouseImportRequest r(support::RootName::named(m.root()));
  r.correlation_id = "imp-\"1\"";
  r.sources = {support::RootName::named(source)};
  r.store = m.bdl;
  r.runtime = m.service->runtime;
  r.mode = ImportMode::folders;
  const oc::StoredTask done = m.finish(submit_warehouse_import(std::move(r), std::nullopt));
  // The warning state comes from the skipped backslash name; the four other files are imported.
  ASSERT_EQ(done.state, oc::TaskState::succeeded_with_warnings) << code_of(done);

  // Every event's payload as the journal holds it, by revision, and the result.
  std::vector<std::string> stored;
  std::string result;
  {
    // The connection stays locked for this block only, and is released before the checks below.
    auto conn = m.tasks->lock();
    auto st = conn.db().prepare("SELECT payload_json FROM task_events WHERE task_id = ?1 ORDER BY revision");
    ASSERT_TRUE(st.has_value() && st->bind(1, std::string_view(done.task_id)));
    while (st->step().value()) stored.push_back(st->get_text(0).value());
    auto row = conn.db().prepare("SELECT result_json FROM tasks WHERE task_id = ?1");
    ASSERT_TRUE(row.has_value() && row->bind(1, std::string_view(done.task_id)) && row->step().value());
    result = row->get_text(0).value();
  }
  // With four files this is 3 + 4 + 2 = 9 events. The reports therefore sit at indexes 3 to 6,
  // which the loop below relies on.
  ASSERT_EQ(stored.size(), 3 + files.size() + 2);  // accepted, preparing, running, reports, folderImported, completed
  // The order in which files are copied is not assumed: the running count must be exactly 1 to 4,
  // but the sizes are gathered in a set and compared at the end.
  std::set<std::uint64_t> sizes;
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(stored[3 + i]);
    const Value read = support::json::parse(stored[3 + i]).value();
    Value report = Value::object();
    report["operation"] = "library.importFolders";
    report["files"] = i + 1;
    // The size is taken from the stored text itself, so the comparison below proves the form of
    // the text and not the number; the set of sizes checks the numbers.
    report["bytes"] = read.at("bytes").get<std::uint64_t>();
    EXPECT_EQ(stored[3 + i], support::json::write_compact(report));
    sizes.insert(report["bytes"].get<std::uint64_t>());
  }
  EXPECT_EQ(sizes, (std::set<std::uint64_t>{0, 3, 4, 5000}));
  // The last event carries the same text as the task's stored result.
  EXPECT_EQ(stored.back(), result);
  const Value result_value = support::json::parse(result).value();
  // Parsing the text and writing it again must give the same bytes, which catches a different key
  // order, spacing or escaping.
  EXPECT_EQ(support::json::write_compact(result_value), result);
  EXPECT_EQ(result_value.at("correlationId"), "imp-\"1\"");
  std::set<std::string> imported;
  for (const auto& a : result_value.at("reports").at(0).at("imported")) imported.insert(a.at("relativePath"));
  std::set<std::string> names;
  // Taken by value, because the name is changed here while `files` has to keep its slashes.
  for (auto [name, bytes] : files) {
    std::ranges::replace(name, '/', '\\');  // as the reports write a path
    names.insert(name);
  }
  EXPECT_EQ(imported, names);
  EXPECT_EQ(result_value.at("reports").at(0).at("skipped").at(0).at("relativePath"), "back\\slash.meta");

  // Published as stored, the texts carried as they are.
  std::vector<oc::TaskEvent> published;
  // The subscription may also deliver events of other tasks, which are passed over. The ten-second
  // limit makes a missing event fail the test instead of hanging it.
  for (oc::TaskEvent e; published.size() < stored.size();) {
    ASSERT_EQ(events.receive(e, std::chrono::seconds(10)), support::Channel<oc::TaskEvent>::Status::item);
    if (e.task_id == done.task_id) published.push_back(std::move(e));
  }
  for (std::size_t i = 0; i < published.size(); ++i) {
    SCOPED_TRACE(i);
    // Revisions start at 1 and have no gaps, so index 0 is revision 1.
    EXPECT_EQ(published[i].revision, i + 1);
    // The first three events carry a value and no text, the later ones carry text. Either way the
    // bytes must equal the stored payload at the same index.
    const bool as_text = i >= 3;  // the reports, folderImported among them, and the result
    EXPECT_EQ(published[i].payload_text.has_value(), as_text);
    EXPECT_EQ(as_text ? *published[i].payload_text : support::json::write_compact(published[i].payload), stored[i]);
  }

  // The result's text is the text its value would be, whatever its strings hold.
  bdl::WarehouseEntryDetail entry;
  entry.warehouse_item_id = "whi-\"\\";
  entry.folder_name = "\x7f\xe2\x80\xa8";
  entry.created_at = "2026-01-01T00:00:00.000Z";
  // Goes past what the import above can produce: the largest 64-bit unsigned number, a zero, an
  // absent optional, an empty list, and strings with quotes, backslashes, control characters, the
  // byte 0x7f and the line separator U+2028.
  WarehouseImportTaskResult odd{"c\n\x01", 18446744073709551615ull, 0,
                                {{entry, {{"a/\"b\".meta", "sha256:00", 18446744073709551615ull}},
                                  {{"skip\\", std::nullopt, "why\t"}}, {}}}};
  EXPECT_EQ(codec::encode_text(odd), support::json::write_compact(codec::encode(odd)));
}

// An import that asks for generation hands each new entry to a generation
// task of its own when the mode in force (the stored global default, else
// the provider default) is generate_vpm; the generation names the import.
TEST(WarehouseMaintenance, ImportHandsNewEntriesToGeneration) {
  // The four imports share one store, and the later ones depend on the default left there by the
  // earlier ones, so their order has to be kept.
  Maintenance m;
  const fs::path source = m.dir / "material";
  testing::write_file(source / "Model.unitypackage", "pkg");
  // What one import reported: `kinds` and `payloads` run in parallel, one element per progress
  // event, and `entry` is the last entry id found in them.
  struct Imported {
    std::vector<std::string> kinds;
    std::vector<Value> payloads;
    std::string entry;
  };
  auto import = [&](const std::string& correlation, bdl::ArtifactMode provider_default) {
    WarehouseImportRequest r(support::RootName::named(m.root()));
    r.correlation_id = correlation;
    r.sources = {support::RootName::named(source)};
    r.auto_generation = AutoGeneration{m.generation, provider_default, m.locks};
    r.store = m.bdl;
    r.runtime = m.service->runtime;
    r.mode = ImportMode::warehouse_folders;
    // The task must succeed in all four cases, including the one whose generation cannot be
    // submitted.
    const oc::StoredTask done = m.finish(submit_warehouse_import(std::move(r), std::nullopt));
    EXPECT_EQ(done.state, oc::TaskState::succeeded) << code_of(done);
    Imported out;
    auto events = oc::task_store_events_after(*m.tasks, done.task_id, 0);
    EXPECT_TRUE(events.has_value());
    for (const auto& e : *events) {
      if (e.kind != oc::TaskEventKind::progress) continue;
      out.kinds.push_back(e.payload.at("kind").get<std::string>());
      out.payloads.push_back(e.payload);
      // The payloads name the entry under one key or the other, so both are tried.
      for (const char* key : {"warehouseItemId", "entryId"}) {
        if (e.payload.contains(key)) out.entry = e.payload.at(key).get<std::string>();
      }
    }
    return out;
  };
  // The generation is a task of its own and may still be running when the import has ended, so it
  // is found by its correlation id and awaited. No match gives nullopt, which the cases without
  // generation expect.
  auto generation_task = [&](const std::string& correlation) -> std::optional<oc::StoredTask> {
    auto all = oc::task_store_list_tasks(*m.tasks);
    EXPECT_TRUE(all.has_value());
    for (const auto& t : *all) {
      if (t.correlation_id == correlation) {
        EXPECT_TRUE(m.wait_terminal(t.task_id));
        return m.task(t.task_id);
      }
    }
    return std::nullopt;
  };

  // No stored default: the provider default decides.
  const Imported first = import("imp-1", bdl::ArtifactMode::generate_vpm);
  // The submission is reported before the folder, and `kinds` keeps the order of the events.
  ASSERT_EQ(first.kinds, (std::vector<std::string>{"warehouse.import.generationSubmitted",
                                                   "warehouse.import.folderImported"}));
  EXPECT_EQ(support::json::write_compact(first.payloads[0]),
            R"({"kind":"warehouse.import.generationSubmitted","warehouseItemId":")" + first.entry +
                R"(","importCorrelationId":"imp-1"})");
  // The generation's correlation id is the import's, then "-auto-", then the entry id, so it
  // differs for each new entry.
  const auto generated = generation_task("imp-1-auto-" + first.entry);
  ASSERT_TRUE(generated.has_value());
  ASSERT_EQ(generated->state, oc::TaskState::succeeded) << code_of(*generated);
  // Unlike a generation submitted directly, this result ends with importCorrelationId, which ties
  // it back to "imp-1".
  EXPECT_EQ(support::json::write_compact(*generated->result),
            R"({"correlationId":"imp-1-auto-)" + first.entry + R"(","warehouseItemId":")" + first.entry +
                R"(","packageId":"com.qor.item","archiveRelativePath":"vpm/com.qor.item-0.1.0.zip","archiveSha256":")" +
                support::sha256_prefixed("vpm archive") + R"(","importCorrelationId":"imp-1"})");
  EXPECT_EQ(testing::read_file(m.root() / first.entry / "vpm" / "com.qor.item-0.1.0.zip"), "vpm archive");

  // With no stored default and use_original_unitypackage from the provider, the entry is imported
  // and no generation task is created.
  const Imported plain = import("imp-2", bdl::ArtifactMode::use_original_unitypackage);
  EXPECT_EQ(plain.kinds, std::vector<std::string>{"warehouse.import.folderImported"});
  EXPECT_FALSE(generation_task("imp-2-auto-" + plain.entry).has_value());

  // A stored default outranks the provider default.
  ASSERT_TRUE(bdl::set_global_default_mode(*m.bdl, bdl::ArtifactMode::generate_vpm));
  // The provider default is the same as for "imp-2", so only the stored default can account for
  // the generation.
  const Imported stored = import("imp-3", bdl::ArtifactMode::use_original_unitypackage);
  EXPECT_EQ(stored.kinds, (std::vector<std::string>{"warehouse.import.generationSubmitted",
                                                    "warehouse.import.folderImported"}));
  ASSERT_TRUE(generation_task("imp-3-auto-" + stored.entry).has_value());

  // A stored default the store cannot read: the entry is reported without
  // generation and without its folderImported, and the import goes on.
  ASSERT_TRUE(m.bdl->lock()->exec("UPDATE bdl_meta SET value = 'vpm' WHERE key = 'warehouse_global_default_mode'"));
  // Reads the default directly to confirm that it fails, and keeps the error so its message can be
  // compared with the reported reason.
  const auto unreadable = bdl::get_global_default_mode(*m.bdl);
  ASSERT_FALSE(unreadable.has_value());
  // The provider default is generate_vpm here, yet nothing is generated: a default that cannot be
  // read is not treated like one that is absent.
  const Imported broken = import("imp-4", bdl::ArtifactMode::generate_vpm);
  ASSERT_EQ(broken.kinds, std::vector<std::string>{"warehouse.import.generationSubmitFailed"});
  EXPECT_EQ(broken.payloads[0].at("reason").get<std::string>(), unreadable.error().message());
  EXPECT_FALSE(generation_task("imp-4-auto-" + broken.entry).has_value());
}

// Both calls use the same item id within one process, the case in which names are most likely to
// meet.
TEST(WarehouseMaintenance, PublishFoldersAreFreshAndPrivate) {
  auto a = make_publish_folder("whi-1");
  auto b = make_publish_folder("whi-1");
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(*a, *b);
  struct stat st {};
  ASSERT_EQ(::stat(a->c_str(), &st), 0);
  // The mask keeps just the permission bits, since st_mode also holds the file type. 0700 leaves
  // the group and others without access.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(a->filename().string().starts_with("qor-genpub-whi-1-pid"));
  // fs::remove deletes a folder only when it is empty, which is enough because nothing was written
  // into either.
  fs::remove(*a);
  fs::remove(*b);
}

}  // namespace
}  // namespace qor::acquisition
