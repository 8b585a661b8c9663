// The library reconcile: which copies a start selects, what the task records
// for stored files on disk (present, changed, wrong size, unreadable,
// rewritten while hashed, no longer recorded), and the proofs restored from
// the journal after a restart.

#include <gtest/gtest.h>

#include "tests/support/hostile_files.h"

#include <fstream>

#include "acquisition/library_download/library_test_util.h"
#include "acquisition/library_download/reconcile_start.h"
#include "acquisition/library_reconcile/reconcile_task.h"
#include "bdl-store/artifacts.h"
#include "bdl-store/warehouse.h"
#include "bdl-store/managed_files.h"
#include "orchestrator/task_store/command_idempotency.h"
#include "orchestrator/task_store/task_rows.h"
#include "support/digest.h"

namespace qor::acquisition::reconcile_test {
namespace {

namespace oc = orchestrator;
using bdl::ArtifactRole;
using bdl::LibraryCopyEvidence;
using support::json::Value;

// Builds evidence in memory only: no stored path is set and no file is made. The digest is one
// character repeated 64 times, so two rows given the same character count as the same content.
LibraryCopyEvidence row(std::string copy, std::string item, char digest, ArtifactRole role = ArtifactRole::original) {
  LibraryCopyEvidence r;
  r.copy_id = std::move(copy);
  r.warehouse_item_id = std::move(item);
  r.artifact_sha256 = "sha256:" + std::string(64, digest);
  r.role = role;
  return r;
}

TEST(LibraryReconcile, Selection) {
  auto managed = row("m", "i1", 'a');
  managed.managed_downloadable_id = 41;
  auto member = row("z", "i1", 'b');
  member.archive_parent_downloadable_id = 41;
  member.member_of_current_parent = true;
  // The parent id is set but member_of_current_parent is not, so this row must not make its
  // content 'c' eligible; u3 checks that.
  auto stale_member = row("s", "i1", 'c');
  stale_member.archive_parent_downloadable_id = 41;
  auto vpm = row("v", "i1", 'd', ArtifactRole::generated_vpm);
  const std::vector<LibraryCopyEvidence> rows = {
      managed,           member, stale_member, vpm,
      row("u1", "i2", 'a'),  // same content as a managed file
      row("u2", "i3", 'b'),  // same content as a current archive member
      row("u3", "i4", 'c'),  // only a stale member has this content
      row("u4", "i5", 'd'),  // only a generated copy has this content
      row("u5", "gone", 'a'),  // removed item
      row("v2", "i6", 'a', ArtifactRole::generated_vpm),
  };
  std::vector<std::string> picked;
  // The second argument holds the ids of removed items. It drops u5, whose digest 'a' would
  // otherwise match the managed row.
  for (const auto& r : select_reconcile_rows(rows, {"gone"})) picked.push_back(r.copy_id);
  // u1 matches the managed file and u2 the current archive member. v2 also has content 'a' but is
  // a generated copy, so it stays out.
  EXPECT_EQ(picked, (std::vector<std::string>{"u1", "u2"}));
  // A removed managed item no longer makes copies eligible.
  EXPECT_TRUE(select_reconcile_rows({managed, row("u1", "i2", 'a')}, {"i1"}).empty());
  // With no managed row or archive member there is no content to compare with, so an imported
  // original alone selects nothing.
  EXPECT_TRUE(select_reconcile_rows({row("u1", "i2", 'a')}, {}).empty());
}

// Keeps the path beside the evidence so that a test can rewrite the file or recognise it inside a
// digest callback.
struct StoredFile {
  LibraryCopyEvidence row;
  std::filesystem::path path;
};

class ReconcileFixture : public testing::LibraryFixture {
 public:
  // Writes `bytes` to disk but registers the digest and size of `recorded` when that is given,
  // which makes the store and the disk disagree on purpose. An empty `recorded` means the two
  // agree.
  StoredFile store(const std::string& name, const std::string& bytes, const std::string& recorded = "") {
    const std::string content = recorded.empty() ? bytes : recorded;
    const std::string sha = "sha256:" + support::sha256_hex(content);
    EXPECT_TRUE(bdl::register_local_artifact(*bdl, {sha, static_cast<std::int64_t>(content.size()), std::nullopt, std::nullopt, "t"}));
    auto item = bdl::create_warehouse_item(*bdl, ids, name, "imported_material", "t");
    EXPECT_TRUE(item.has_value());
    const auto path = dir / "warehouse" / item->warehouse_item_id / name;
    std::filesystem::create_directories(path.parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the copy is added.
    std::ofstream(path, std::ios::binary) << bytes;
    auto copy = bdl::add_artifact_copy(*bdl, ids, item->warehouse_item_id, sha, name, path.string(),
                                       ArtifactRole::original, "t");
    EXPECT_TRUE(copy.has_value());
    LibraryCopyEvidence r;
    r.copy_id = copy->copy_id;
    r.warehouse_item_id = item->warehouse_item_id;
    r.artifact_sha256 = sha;
    r.stored_path = path.string();
    // The recorded size, not the size on disk: for resized.bin this is 5 while the file holds 20
    // bytes.
    r.size_bytes = content.size();
    return {r, path};
  }

  // Runs a reconcile of `rows` under `command` and returns its final row.
  oc::StoredTask run(const std::string& command, std::vector<LibraryCopyEvidence> rows, ReconcileDigest digest) {
    ReconcileTaskInputs in{std::move(rows), "library-reconcile:" + command,
                           support::RootName::named(dir / "warehouse"), bdl,
                           service->copy_writes, service->proofs, std::move(digest)};
    // Braced initialisers are evaluated left to right, so the correlation id is read before `in`
    // is moved into the task.
    auto receipt = oc::submit_task_idempotent(
        service->runtime, oc::TaskSpec{in.correlation_id, box_reconcile_sources_task(std::move(in))},
        oc::CommandIdempotency{std::string(RECONCILE_COMMAND_KIND), command, "fp-" + command});
    EXPECT_TRUE(receipt.has_value());
    // The caller reads the final row, the events and the proofs next, so the task must have ended
    // first. Waiting also keeps what a digest callback captured by reference alive while the task
    // uses it.
    EXPECT_TRUE(wait_terminal(receipt->task_id));
    last_task = receipt->task_id;
    return task(receipt->task_id);
  }

  // Reads the events of the latest run from the beginning and keeps the progress events that carry
  // a "proof" key. A null proof still counts, so a row that was checked without a proof has its
  // payload here too.
  std::vector<Value> row_payloads() {
    std::vector<Value> out;
    const auto events = oc::task_store_events_after(*tasks, last_task, 0).value();
    for (const auto& e : events) {
      if (e.kind == oc::TaskEventKind::progress && e.payload.contains("proof")) out.push_back(e.payload);
    }
    return out;
  }

  bdl::IdSource ids;
  std::string last_task;
};

// Runs one task over six copies, each in a different condition, then checks three views of the
// result: the final row, the progress events and the proofs held by the service. A second run and
// a restart follow.
TEST(LibraryReconcile, RowsOverRealFiles) {
  ReconcileFixture f;
  const auto present = f.store("present.bin", "same bytes");
  // Both texts are six bytes long, so the size agrees and only the digest can show the change.
  const auto changed = f.store("changed.bin", "other!", "bytes!");
  const auto resized = f.store("resized.bin", "longer than recorded", "short");
  const auto unreadable = f.store("unreadable.bin", "locked");
  const auto rewritten = f.store("rewritten.bin", "first");
  // The row claims a digest that was never recorded for this copy, so it no longer agrees with the
  // store and must end without a proof.
  auto forgotten = f.store("forgotten.bin", "x").row;
  forgotten.artifact_sha256 = "sha256:" + std::string(64, 'f');

  const ReconcileDigest digest = [&](const support::BeneathDir& warehouse, const std::string& path,
                                     const std::function<bool()>& stop)
      -> std::expected<std::optional<std::string>, ReconcileHashStopped> {
    // Fault injection: the test may run as root, where permissions do not
    // stop a read.
    if (path == unreadable.path.string()) return std::optional<std::string>();
    // Rewrites the file from 5 to 14 bytes just before it is hashed, so the bytes read are not
    // those of the file as the task first found it. No proof may come of that.
    if (path == rewritten.path.string()) std::ofstream(path, std::ios::binary) << "second, longer";
    return reconcile_file_digest(warehouse, path, stop);
  };
  const auto final_row = f.run("sync:1", {present.row, changed.row, resized.row, unreadable.row, rewritten.row, forgotten},
                               digest);
  // Copies that do not match are warnings and do not fail the task: all six are checked and one
  // matches.
  EXPECT_EQ(final_row.state, oc::TaskState::succeeded_with_warnings);
  ASSERT_TRUE(final_row.result.has_value());
  EXPECT_EQ(support::json::write_compact(*final_row.result),
            R"({"operation":"library.reconcileSources","checked":6,"matched":1,"total":6})");

  const auto payloads = f.row_payloads();
  ASSERT_EQ(payloads.size(), 6u);
  // Maps a null proof to "none", which keeps a row without a proof apart from one proved
  // "unreadable".
  const auto outcome = [&](std::size_t i) {
    const auto& p = payloads[i]["proof"];
    return p.is_null() ? std::string("none") : p["outcome"].get<std::string>();
  };
  EXPECT_EQ(outcome(0), "present");
  EXPECT_EQ(outcome(1), "changed");
  EXPECT_EQ(outcome(2), "none");
  EXPECT_EQ(outcome(3), "unreadable");
  EXPECT_EQ(outcome(4), "none");
  EXPECT_EQ(outcome(5), "none");
  // The stamp carries the SHA-256 of the stored path text, not the path itself. The length below
  // is that of "same bytes", 10.
  EXPECT_EQ(payloads[0]["proof"]["stamp"]["location"], Value(support::sha256_hex(present.row.stored_path)));
  EXPECT_EQ(payloads[0]["proof"]["stamp"]["length"], Value(10));
  EXPECT_EQ(payloads[5]["checked"], Value(6));

  // Copies the map out, so the later runs can change the service's proofs without changing this
  // snapshot.
  auto proofs = *f.service->proofs->lock();
  // Present, changed and unreadable leave a proof; the resized, rewritten and forgotten copies
  // leave no entry at all.
  EXPECT_EQ(proofs.size(), 3u);
  EXPECT_EQ(proofs.at(present.row.copy_id).outcome, "present");

  // A later check of the same copy wins, in memory and after a restart.
  std::ofstream(changed.path, std::ios::binary) << "bytes!";
  const auto before_restart = changed.row;
  // A new command id is needed to get a second task. The file now holds the recorded bytes, so
  // "changed" must give way to "present".
  f.run("sync:2", {before_restart}, reconcile_file_digest);
  EXPECT_EQ(f.service->proofs->lock()->at(changed.row.copy_id).outcome, "present");
  const auto in_memory = *f.service->proofs->lock();
  f.restart();
  // Compares whole proofs, stamps and times included, so anything lost on the way through the
  // journal would show here.
  EXPECT_EQ(*f.service->proofs->lock(), in_memory);
}

// What another program leaves at a copy's name is unreadable at once: a
// FIFO nobody writes never holds the check, a link is never followed.
TEST(LibraryReconcile, DigestRefusesWhatIsNotARegularFileOfItsOwn) {
  test_support::TempDir dir;
  for (const auto& c : test_support::hostile_cases()) {
    if (c.kind == test_support::HostileFile::oversized) continue;
    SCOPED_TRACE(c.name);
    const auto file = dir / "copy.zip";
    test_support::plant_hostile_file(file, c.kind, "same bytes");
    auto root = support::BeneathDir::open_root(support::RootName::named(dir.path()));
    ASSERT_TRUE(root.has_value());
    // The stop callback keeps returning false, so the hash is not interrupted. The outer value is
    // then present and the inner optional alone tells whether the file was read.
    const auto digest = reconcile_file_digest(*root, file.string(), [] { return false; });
    ASSERT_TRUE(digest.has_value());
    EXPECT_FALSE(digest->has_value());
  }
}

// A copy's folder replaced by a link, to a folder outside the warehouse or
// to another folder inside it that holds the very bytes recorded, is
// unreadable: neither the digest nor the stamp reads through the link.
TEST(LibraryReconcile, DigestNeverReadsThroughALinkPlantedAtAnInnerFolder) {
  test_support::TempDir dir;
  const auto root = dir / "warehouse";
  test_support::write_file(dir / "outside" / "copy.zip", "same bytes");
  test_support::write_file(root / "whi-b" / "copy.zip", "same bytes");
  std::filesystem::create_directory_symlink(dir / "outside", root / "whi-1");
  // This link stays inside the warehouse and leads to the same bytes, so a check that the target
  // lies under the root would not be enough to refuse it.
  std::filesystem::create_directory_symlink(root / "whi-b", root / "whi-2");
  auto opened = support::BeneathDir::open_root(support::RootName::named(root));
  ASSERT_TRUE(opened.has_value());
  for (const char* item : {"whi-1", "whi-2"}) {
    SCOPED_TRACE(item);
    const auto digest = reconcile_file_digest(*opened, (root / item / "copy.zip").string(), [] { return false; });
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ(*digest, std::nullopt);
    // The digest 'a' is not that of the file. The plain copy below uses it too and is still
    // stamped, so a missing stamp here comes from the link and not from the content.
    LibraryCopyEvidence copy = row("c", item, 'a');
    copy.stored_path = (root / item / "copy.zip").string();
    EXPECT_EQ(take_reconcile_stamp(*opened, copy), std::nullopt);
  }
  // The same file reached through plain folders is read and stamped.
  LibraryCopyEvidence plain = row("p", "whi-b", 'a');
  plain.stored_path = (root / "whi-b" / "copy.zip").string();
  EXPECT_NE(take_reconcile_stamp(*opened, plain), std::nullopt);
  EXPECT_EQ(reconcile_file_digest(*opened, plain.stored_path, [] { return false; }).value(),
            "sha256:" + support::sha256_hex("same bytes"));
  // A stored path outside the warehouse is not read either.
  const auto elsewhere = reconcile_file_digest(*opened, (dir / "outside" / "copy.zip").string(), [] { return false; });
  ASSERT_TRUE(elsewhere.has_value());
  EXPECT_EQ(*elsewhere, std::nullopt);
  // The refused read must also leave the outside file as it was.
  EXPECT_EQ(test_support::read_file(dir / "outside" / "copy.zip"), "same bytes");
}

TEST(LibraryReconcile, StartIsOncePerCommandId) {
  ReconcileFixture f;
  // An imported original that becomes eligible once a managed download with the same digest
  // exists.
  const auto imported = f.store("copy.bin", "content");
  // Nothing managed yet: nothing starts.
  EXPECT_EQ(start_reconcile_sources(*f.service, "acquisition:t0").value(), std::nullopt);
  // Adopts a managed download under the imported copy's digest, which gives the next start one row
  // to check.
  ASSERT_TRUE(bdl::adopt_managed_download(*f.bdl, {"whi-m", "M", "a.zip", (f.dir / "warehouse" / "a.zip").string(),
                                                   imported.row.artifact_sha256, "d-m", "t", 41}));
  auto first = start_reconcile_sources(*f.service, "acquisition:t1");
  ASSERT_TRUE(first.has_value() && first->has_value());
  ASSERT_TRUE(f.wait_terminal(**first));
  EXPECT_EQ(f.task(**first).correlation_id, "library-reconcile:acquisition:t1");
  // Repeating a command id returns the task it started before; a new id, as below, starts another
  // task over the same rows.
  EXPECT_EQ(start_reconcile_sources(*f.service, "acquisition:t1").value(), *first);
  auto other = start_reconcile_sources(*f.service, "acquisition:t2");
  ASSERT_TRUE(other.has_value() && other->has_value());
  EXPECT_NE(**other, **first);
  ASSERT_TRUE(f.wait_terminal(**other));
  auto receipts = oc::task_store_list_idempotency_keys(*f.tasks, RECONCILE_COMMAND_KIND).value();
  // Two receipts: the start that found nothing left none, and the repeated t1 added none.
  ASSERT_EQ(receipts.size(), 2u);
  // The fingerprint comes from the selected rows and not from the command id: a JSON array of copy
  // id and digest pairs, here a single pair.
  EXPECT_EQ(receipts[0].request_fingerprint, receipts[1].request_fingerprint);
  EXPECT_EQ(receipts[0].request_fingerprint,
            R"([[")" + imported.row.copy_id + R"(",")" + imported.row.artifact_sha256 + R"("]])");
  EXPECT_EQ(f.service->proofs->lock()->at(imported.row.copy_id).outcome, "present");
}

}  // namespace
}  // namespace qor::acquisition
