// The warehouse, completed-downloads and import families through the real
// provider: a library download batch whose files the test (as the desktop
// shell) stages and reports, adopted into the warehouse with a ZIP expanded;
// a second batch replacing a copy; adoption of a reported download; imports
// of folders and paths; listing, detail, modes and deletion of originals.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <regex>
#include <thread>

#include "bdl-store/artifacts.h"
#include "bdl-store/products.h"
#include "bdl-store/store.h"
#include "bdl-store/warehouse.h"
#include "harness.h"
#include "library_lines.h"
#include "orchestrator/task_store/command_idempotency.h"
#include "orchestrator/task_store/sqlite_task_store.h"
#include "support/digest.h"
#include "store_seed.h"
#include "tests/support/fifo_hold.h"

namespace qor::e2e::provider_warehouse_test {
namespace {

namespace fs = std::filesystem;

// Creates missing parent folders and replaces an existing file. The stream is a temporary that
// closes at the end of the statement, so the bytes are written out before the caller sends the
// provider a request about them.
void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string read(const fs::path& p) {
  return test_support::read_file(p);
}

// One test's folders. The staging folder is where the test plays the desktop shell and puts
// finished downloads; the warehouse is what the provider fills from them.
struct Provider {
  TempDir dir;
  fs::path staging() const { return dir.path() / "downloads-staging"; }
  fs::path warehouse() const { return dir.path() / "warehouse"; }
  Provider() {
    // The product and its two downloadables are seeded before any provider starts. The batches
    // below refer to them as booth:7, 41 and 42.
    seed_product_7(dir.path() / "data", {{41, "Avatar.unitypackage"}, {42, "Pack.zip"}});
    fs::create_directories(staging());
  }
  // Returned by value, so a test can add variables of its own, such as the hold folder, before it
  // starts a Session. No Unity editor is set here, which is why generation is unavailable
  // throughout this file.
  RunOptions options() const {
    return {.args = {"--database", (dir.path() / "journal" / "tasks.db").string()},
            .env = {{"QOR_PROVIDER_DATA", (dir.path() / "data").string()},
                    {"QOR_WAREHOUSE_ROOT", warehouse().string()}}};
  }
};

// Frame "b1" gets request "q-b1" and correlation "c-b1", the ids that ok() and refused() expect
// back. The rest is spliced in unescaped, so a caller has to hand over valid JSON text that starts
// with a comma, or nothing.
std::string request(const std::string& id, const std::string& method, const std::string& rest) {
  return R"({"frameVersion":"0.1","frameId":")" + id +
         R"(","kind":"request","payload":{"contractVersion":"0.1","requestId":"q-)" + id +
         R"(","correlationId":"c-)" + id + R"(","method":")" + method + "\"" + rest + "}}";
}

[[maybe_unused]] std::string ok(const std::string& id, const std::string& value) {
  return R"({"frameVersion":"0.1","frameId":")" + id + R"(","kind":"response","payload":{"contractVersion":"0.1","requestId":"q-)" +
         id + R"(","ok":true,"value":)" + value + "}}";
}

// The flags are fixed, so this describes errors that are recoverable but not retryable; an error
// with other flags has to be compared by other means.
[[maybe_unused]] std::string refused(const std::string& id, const std::string& code, const std::string& category,
                    const std::string& key) {
  return R"({"frameVersion":"0.1","frameId":")" + id + R"(","kind":"response","payload":{"contractVersion":"0.1","requestId":"q-)" +
         id + R"(","ok":false,"error":{"contractVersion":"0.1","code":")" + code + R"(","category":")" + category +
         R"(","messageKey":")" + key + R"(","recoverable":true,"retryable":false,"correlationId":"c-)" + id + "\"}}}";
}

using library_lines::masked;

// A running provider and the ways to talk to it. All reading goes through one output stream in
// order, so a line that one method has consumed is gone for the next one.
struct Session {
  ProgramRun run;
  explicit Session(const Provider& p) : run("qor_wyk_provider", p.options()) {}
  // For tests that change the options first, mostly to have the provider stop at a named hold.
  explicit Session(RunOptions options) : run("qor_wyk_provider", std::move(options)) {}

  // Sends one request and returns the lines up to its response.
  std::vector<std::string> send(const std::string& id, const std::string& method, const std::string& rest) {
    run.write_line(request(id, method, rest));
    std::vector<std::string> lines;
    // Matches the response frame of this id alone, so events that carry other ids are passed over.
    // It relies on "kind" directly following "frameId" in the line.
    const std::string marker = R"("frameId":")" + id + R"(","kind":"response")";
    while (auto line = run.read_line()) {
      lines.push_back(*line);
      if (line->find(marker) != std::string::npos) break;
    }
    return lines;
  }
  // Keeps the last line of send() and drops the ones before it. Events already read this way
  // cannot be waited for later.
  std::string answer(const std::string& id, const std::string& method, const std::string& rest) {
    auto lines = send(id, method, rest);
    return lines.empty() ? std::string() : lines.back();
  }
  // The folders of the warehouse root, by name (item ids grow with time).
  static std::vector<fs::path> items(const fs::path& root) {
    // Directory iteration has no defined order, so the paths are sorted. With ids that grow over
    // time, the first element is then the oldest item, which the tests use to tell items apart.
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(root)) out.push_back(e.path());
    std::ranges::sort(out);
    return out;
  }
  // Lists everything below a folder as sorted text, with a slash after each folder. Copy ids vary
  // between runs and are replaced up to the next slash, so expanded/cpy-123/Docs becomes
  // expanded/cpy-X/Docs/. Sorting comes last because the replacement can change the order.
  static std::vector<std::string> tree(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
      std::string rel = fs::relative(e.path(), folder).string();
      static const std::regex copy(R"re(cpy-[^/]*)re");
      out.push_back(std::regex_replace(rel, copy, "cpy-X") + (e.is_directory() ? "/" : ""));
    }
    std::ranges::sort(out);
    return out;
  }
  // Asks for the batch's view until it is finished.
  std::string finished_batch(const std::string& batch) {
    // Asks up to 200 times with 100 ms between, about 20 seconds and the time the answers take. A
    // second call starts again at s0, which does no harm because the earlier answers have already
    // been read.
    for (int i = 0; i < 200; ++i) {
      std::string line = answer("s" + std::to_string(i), "library.downloadStatus",
                                R"(,"kind":"query","params":{"schemaVersion":"0.1","batchId":")" + batch + "\"}");
      // The closing quote is left out after "succeeded", so a state that merely begins with that
      // word ends the wait too, while "failed" has to match exactly. The callers check the precise
      // state.
      if (line.find(R"("state":"succeeded)") != std::string::npos || line.find(R"("state":"failed")") != std::string::npos) {
        return line;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // An unfinished batch gives an empty view, in which no expected text is found, so the caller's
    // check fails.
    return "";
  }
  // Waits for the completed event of the task that answered `accepted`.
  std::string completed(const std::string& accepted) {
    static const std::regex task(R"re("taskId":"([^"]*)")re");
    std::smatch m;
    // A refused request names no task, and the empty result comes back at once without any
    // waiting.
    if (!std::regex_search(accepted, m, task)) return "";
    const std::string id = m[1];
    for (int i = 0; i < 200; ++i) {
      // Takes lines for as long as each arrives within 100 ms. The outer loop allows 200 such
      // silences, about 20 seconds in all, so a busy provider is not cut off.
      while (auto line = run.read_line(std::chrono::milliseconds(100))) {
        // Tests that expect a failure wait here as well: their tasks also end with the kind
        // "task.completed", and the event's state and code tell the outcome.
        if (line->find(R"("taskId":")" + id + "\"") != std::string::npos &&
            line->find(R"("kind":"task.completed")") != std::string::npos) {
          return *line;
        }
      }
    }
    return "";
  }
};

// Plays the desktop shell reporting one download: a started and a completed event in a single
// request. The byte count is what the caller claims and is not read from the file. The answer is
// not checked here, so a refusal would show in what the test looks at next.
void report(Session& s, const std::string& id, const std::string& download, int downloadable,
            const fs::path& staged, std::uint64_t bytes, const std::string& name) {
  // The members that both events share. The text ends with a comma so that each event can add its
  // kind and its time.
  const std::string base = R"({"schemaVersion":"0.1","downloadId":")" + download +
                           R"(","attempt":1,"sourceUrl":"https://market.example.com/downloadables/)" +
                           std::to_string(downloadable) + R"(","resumable":true,)";
  s.answer(id, "download.ingest",
           R"(,"params":{"schemaVersion":"0.1","events":[)" + base +
               R"("kind":"download.started","occurredAt":"2026-03-01T10:00:00.000Z"},)" + base +
               R"("kind":"download.completed","occurredAt":"2026-03-01T10:00:05.000Z","storedPath":")" +
               staged.string() + R"(","receivedBytes":)" + std::to_string(bytes) + R"(,"suggestedFileName":")" + name +
               "\"}]}");
}

fs::path zip_of(const fs::path& folder, const fs::path& out) {
  // The cd makes the member names relative to the folder, so they begin with Assets/ and not with
  // the temporary path. It also means that the output path has to be absolute. The -X option
  // leaves out extra file attributes.
  const std::string cmd = "cd '" + folder.string() + "' && zip -q -r -X '" + out.string() + "' .";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return out;
}

TEST(ProviderWarehouse, BatchRoadStoresExpandsAndReplaces) {
  Provider p;
  Session s(p);
  const std::string batch = "library-download-w1";
  // The batch is begun before any file is reported. The later observations tie the reported
  // downloads to it by batch id and downloadable id.
  s.answer("b1", "library.beginDownload",
           R"(,"kind":"command","commandId":"b-1","params":{"schemaVersion":"0.1","batchId":")" + batch +
               R"(","productId":"booth:7","downloadableIds":[41,42]})");
  // The shell stages a package and a ZIP with folders, then reports them.
  write(p.staging() / "d41.part", "unity package bytes");
  // The ZIP's contents are laid out outside the staging folder, so just the finished archive is
  // staged. One name has a space in it, which must survive the expansion.
  write(p.dir.path() / "src" / "Assets" / "Model.unitypackage", "model");
  write(p.dir.path() / "src" / "Docs" / "read me.txt", "docs");
  const fs::path zip = zip_of(p.dir.path() / "src", p.staging() / "d42.part");
  // Read now because the staged file is removed once it is stored, and the digest and the size are
  // still needed for the expectations.
  const std::string zip_bytes = read(zip);
  // The 19 is the length of "unity package bytes"; the reported count has to agree with the staged
  // file.
  report(s, "i1", "d41", 41, p.staging() / "d41.part", 19, "Avatar.unitypackage");
  report(s, "i2", "d42", 42, zip, zip_bytes.size(), "Pack.zip");
  // Both observations use the command id "o", and both files still end up stored, so a shared id
  // does not turn the second observation into a repeat of the first.
  const std::string observe = R"(,"kind":"command","commandId":"o","params":{"schemaVersion":"0.1","batchId":")" + batch + "\",";
  s.answer("o1", "library.observeDownload", observe + R"("downloadableId":41,"outcome":"settled","downloadId":"d41"})");
  s.answer("o2", "library.observeDownload", observe + R"("downloadableId":42,"outcome":"settled","downloadId":"d42"})");
  const std::string pkg_sha = support::sha256_prefixed("unity package bytes");
  const std::string zip_sha = support::sha256_prefixed(zip_bytes);
  // The two files are expected in the order of the request, each with its own download id and the
  // digest of its staged bytes.
  const std::string files_stored =
      R"("files":[{"downloadableId":41,"fileName":"Avatar.unitypackage","phase":"stored","downloadId":"d41",)"
      R"("errorCode":null,"entryId":"whi-X","copyId":"cpy-X","artifactSha256":")" + pkg_sha +
      R"(","replaced":false},{"downloadableId":42,"fileName":"Pack.zip","phase":"stored","downloadId":"d42",)"
      R"("errorCode":null,"entryId":"whi-X","copyId":"cpy-X","artifactSha256":")" + zip_sha + R"(","replaced":false}]})";
  // Ids differ from run to run, so the view is masked before it is compared with the fixed text.
  const std::string view = masked(s.finished_batch(batch));
  EXPECT_NE(view.find(R"("state":"succeeded","cancellationRequested":false,"recoveryDisposition":"none",)" +
                      files_stored),
            std::string::npos)
      << view;
  // Each file is its own downloaded item; the ZIP's members are copies of its item.
  const std::string member = R"(","state":"pending","sizeBytes":)";
  // The text that stands between a digest and a size in the listing. The expansion folder reads
  // cpy-whi-X there and cpy-X in tree(), because the two maskings differ.
  EXPECT_EQ(masked(s.answer("l1", "warehouse.listEntries", R"(,"params":{})")),
            ok("l1", R"({"schemaVersion":"0.6","operation":"warehouse.listEntries","result":{"entries":[)"
                     R"({"warehouseItemId":"whi-X","folderName":"whi-X","displayName":"Avatar.unitypackage",)"
                     R"("kind":"downloaded_material","artifactMode":null,"effectiveArtifactMode":"use_original_unitypackage",)"
                     R"("createdAt":"T","artifacts":[{"relativePath":"Avatar.unitypackage","artifactSha256":")" +
                         pkg_sha + member + R"(19,"role":"original"}]},)"
                     R"({"warehouseItemId":"whi-X","folderName":"whi-X","displayName":"Pack.zip",)"
                     R"("kind":"downloaded_material","artifactMode":null,"effectiveArtifactMode":"use_original_unitypackage",)"
                     R"("createdAt":"T","artifacts":[{"relativePath":"Pack.zip","artifactSha256":")" +
                         zip_sha + member + std::to_string(zip_bytes.size()) +
                         R"(,"role":"original"},{"relativePath":"expanded/cpy-whi-X/Assets/Model.unitypackage",)"
                         R"("artifactSha256":")" + support::sha256_prefixed("model") + member +
                         R"(5,"role":"original"},{"relativePath":"expanded/cpy-whi-X/Docs/read me.txt",)"
                         R"("artifactSha256":")" + support::sha256_prefixed("docs") + member +
                         R"(4,"role":"original"}]}]}})"));
  // Two files gave two item folders, and in the sorted list the package stored first is items[0].
  // The second batch below is checked against this same list.
  const auto items = Session::items(p.warehouse());
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(Session::tree(items[0]), std::vector<std::string>{"Avatar.unitypackage"});
  // The archive is kept beside its expanded members. Pack.zip comes first because capital letters
  // sort before small ones.
  EXPECT_EQ(Session::tree(items[1]),
            (std::vector<std::string>{"Pack.zip", "expanded/", "expanded/cpy-X/", "expanded/cpy-X/Assets/",
                                      "expanded/cpy-X/Assets/Model.unitypackage", "expanded/cpy-X/Docs/",
                                      "expanded/cpy-X/Docs/read me.txt"}));
  EXPECT_EQ(read(items[0] / "Avatar.unitypackage"), "unity package bytes");
  // The staged downloads went once stored, so nothing is left to list.
  EXPECT_TRUE(fs::is_empty(p.staging()));
  EXPECT_EQ(s.answer("l2", "downloads.listCompleted", ""),
            ok("l2", R"({"schemaVersion":"0.6","operation":"downloads.listCompleted","result":{"downloads":[]}})"));

  // A second batch replaces the package's bytes in place.
  static const std::regex copy_id(R"re("copyId":"([^"]*)")re");
  // Asked for again without masking, since the second batch needs the real copy id. The batch is
  // already finished, so the first poll returns. The string stays named because the match below
  // points into it.
  const std::string raw_view = s.finished_batch(batch);
  std::smatch m;
  // The search takes the first copy id in the view, which belongs to downloadable 41 because it is
  // listed first.
  ASSERT_TRUE(std::regex_search(raw_view, m, copy_id));
  const std::string batch2 = "library-download-w2";
  // Names the stored copy whose bytes the new download of 41 should take over, where the first
  // batch made a new item.
  s.answer("b2", "library.beginDownload",
           R"(,"kind":"command","commandId":"b-2","params":{"schemaVersion":"0.1","batchId":")" + batch2 +
               R"(","productId":"booth:7","downloadableIds":[41],"replacementTargets":[{"downloadableId":41,"copyId":")" +
               std::string(m[1]) + R"("}]})");
  write(p.staging() / "d43.part", "newer package");
  // A new download id for the same downloadable: d43 brings 41 again, with the 13 bytes of "newer
  // package".
  report(s, "i3", "d43", 41, p.staging() / "d43.part", 13, "Avatar.unitypackage");
  s.answer("o3", "library.observeDownload",
           R"(,"kind":"command","commandId":"o","params":{"schemaVersion":"0.1","batchId":")" + batch2 +
               R"(","downloadableId":41,"outcome":"settled","downloadId":"d43"})");
  const std::string view2 = masked(s.finished_batch(batch2));
  // The same checks as for the first batch, with the new digest and "replaced" now true.
  EXPECT_NE(view2.find(R"("state":"succeeded","cancellationRequested":false,"recoveryDisposition":"none",)"
                       R"("files":[{"downloadableId":41,"fileName":"Avatar.unitypackage","phase":"stored","downloadId":"d43",)"
                       R"("errorCode":null,"entryId":"whi-X","copyId":"cpy-X","artifactSha256":")" +
                       support::sha256_prefixed("newer package") + R"(","replaced":true}]})"),
            std::string::npos)
      << view2;
  // The same folders as before and still one file in the first, so the replacement made neither a
  // new item nor a second copy beside the old one.
  EXPECT_EQ(Session::items(p.warehouse()), items);
  EXPECT_EQ(Session::tree(items[0]), std::vector<std::string>{"Avatar.unitypackage"});
  EXPECT_EQ(read(items[0] / "Avatar.unitypackage"), "newer package");
  EXPECT_EQ(s.run.wait(), 0) << s.run.stderr_text();
}

// An item with an original and a generated copy, made in the store before
// the provider starts.
struct Generated {
  // The id also serves as the folder's name below the warehouse in the checks on disk.
  std::string item;
  // The digest of the generated copy, which deleting the originals must report as the one it kept.
  std::string generated_sha;
};

// Writes straight into the store and the warehouse, so it is called before the Session starts the
// provider. With `inside` the path is relative to the item's folder; without it the path is used
// as given and the original lies outside the warehouse.
Generated generated_entry(const Provider& p, const std::string& original_path, bool inside) {
  auto store = bdl::open_bdl_store_at(qor::support::RootName::named(p.dir.path() / "data" / "bdl"), "bdl.db");
  EXPECT_TRUE(store.has_value());
  auto item = bdl::create_warehouse_item(*store, bdl::IdSource{}, "Made", "imported_material", "2026-01-02T03:04:05.006Z");
  EXPECT_TRUE(item.has_value());
  // Gives the entry a mode of its own, so that clearing it later in the test has something to
  // clear.
  EXPECT_TRUE(bdl::set_item_artifact_mode(*store, item->warehouse_item_id, bdl::ArtifactMode::generate_vpm).has_value());
  const fs::path folder = p.warehouse() / item->folder_name;
  const fs::path original = inside ? folder / original_path : fs::path(original_path);
  // The item's id is part of the bytes, so the originals of two entries have different digests.
  // The generated bytes are the same for both.
  write(original, "original " + item->warehouse_item_id);
  write(folder / "vpm" / "pkg-0.1.0.zip", "generated");
  const std::string osha = support::sha256_prefixed(read(original));
  const std::string gsha = support::sha256_prefixed("generated");
  // Registers both digests before the copies below refer to them. The 9 is the length of
  // "generated". A second entry registers that same digest again, and this is expected to succeed.
  for (const auto& [sha, size] : {std::pair{osha, read(original).size()}, std::pair{gsha, std::size_t{9}}}) {
    EXPECT_TRUE(bdl::register_local_artifact(*store, {sha, static_cast<std::int64_t>(size), std::nullopt, std::nullopt,
                                                      "2026-01-02T03:04:05.006Z"})
                    .has_value());
  }
  // The recorded relative path is the same wherever the original lies, so an original outside the
  // warehouse can be told by its stored path alone.
  EXPECT_TRUE(bdl::add_artifact_copy(*store, bdl::IdSource{}, item->warehouse_item_id, osha, "Model.unitypackage",
                                     original.string(), bdl::ArtifactRole::original, "2026-01-02T03:04:05.006Z")
                  .has_value());
  EXPECT_TRUE(bdl::add_artifact_copy(*store, bdl::IdSource{}, item->warehouse_item_id, gsha, "vpm/pkg-0.1.0.zip",
                                     (folder / "vpm" / "pkg-0.1.0.zip").string(), bdl::ArtifactRole::generated_vpm,
                                     "2026-01-02T03:04:05.006Z")
                  .has_value());
  return {item->warehouse_item_id, gsha};
}

// Cuts the task event's own payload out of its frame. The search begins at the task's kind, which
// passes over an outer payload member before it. For a line without a task kind the result is
// empty.
std::string payload_of(const std::string& line) {
  const auto at = line.find(R"("payload":{)", line.find(R"("kind":"task.)"));
  // The offset of 10 skips the name and the colon and lands on the opening brace, and the last two
  // characters are the braces of the enclosing objects. A line ending in "payload":{"a":1}}} gives
  // {"a":1}.
  return at == std::string::npos ? "" : line.substr(at + 10, line.size() - at - 10 - 2);
}

TEST(ProviderWarehouse, RoutesAdoptImportModesAndDeleteOriginals) {
  Provider p;
  const Generated made = generated_entry(p, "Model.unitypackage", true);
  // The counterpart to the entry above: its original lies beside the warehouse and not in it, so
  // the deletion further down has to refuse it.
  const Generated planted = generated_entry(p, (p.dir.path() / "outside" / "keep.unitypackage").string(), false);
  Session s(p);

  // A reported download outside any batch is listed, then adopted.
  write(p.staging() / "d9.part", "adopt me");
  // After the C++ and the JSON escapes the suggested name is ..\x\Model.unitypackage, a path with
  // a parent step. The listing repeats it as reported, while adoption keeps the last part alone.
  report(s, "i1", "d9", 41, p.staging() / "d9.part", 8, "..\\\\x\\\\Model.unitypackage");
  // Left open after the bracket of the adopted ids, so the same row can be closed with an empty
  // list before the adoption and with an item id after it.
  const std::string row = R"({"downloadId":"d9","sourceUrl":"https://market.example.com/downloadables/41",)"
                          R"("suggestedFileName":"..\\x\\Model.unitypackage","receivedBytes":8,)"
                          R"("completedAt":"2026-03-01T10:00:05.000Z","adoptedWarehouseItemIds":[)";
  EXPECT_EQ(s.answer("c1", "downloads.listCompleted", R"(,"params":{})"),
            ok("c1", R"({"schemaVersion":"0.6","operation":"downloads.listCompleted","result":{"downloads":[)" + row +
                         "]}]}}"));
  const std::string accepted = s.answer("a1", "warehouse.importDownloads", R"(,"params":{"downloadIds":["d9"]})");
  EXPECT_EQ(masked(accepted), ok("a1", R"({"schemaVersion":"0.5","operation":"warehouse.importDownloads","taskId":"X","correlationId":"c-a1"})"));
  const std::string sha = support::sha256_prefixed("adopt me");
  // The copy is named Model.unitypackage and the entry is shown as Model, with the folders of the
  // suggested name gone. The source address names downloadable 41, and the entry is mapped to the
  // seeded product booth:7.
  EXPECT_EQ(masked(payload_of(s.completed(accepted))),
            R"({"correlationId":"c-a1","downloadsRequested":1,"downloadsAdopted":1,"adopted":[{"downloadId":"d9",)"
            R"("entry":{"warehouseItemId":"whi-X","folderName":"whi-X","displayName":"Model","kind":"downloaded_material",)"
            R"("artifactMode":null,"effectiveArtifactMode":"use_original_unitypackage","createdAt":"T","artifacts":[)"
            R"({"relativePath":"Model.unitypackage","artifactSha256":")" + sha +
            R"(","state":"pending","sizeBytes":8,"suggestedFileName":"Model.unitypackage","inspectedAt":"T",)"
            R"("rejectionReason":null,"sourceCorrelated":true,"mappedProductIds":["booth:7"],"role":"original"}]},)"
            R"("fileName":"Model.unitypackage","artifactSha256":")" + sha + R"(","sizeBytes":8}]})");
  // An adopted download stays in the list and now names the item it became.
  EXPECT_EQ(masked(s.answer("c2", "downloads.listCompleted", "")),
            ok("c2", R"({"schemaVersion":"0.6","operation":"downloads.listCompleted","result":{"downloads":[)" +
                         masked(row) + R"("whi-X"]}]}})"));
  EXPECT_EQ(read(p.staging() / "d9.part"), "adopt me");  // adoption copies, the staged file stays

  // Nothing is read through a staged link: the task fails before any item.
  write(p.dir.path() / "secret.txt", "secret!");
  fs::create_symlink(p.dir.path() / "secret.txt", p.staging() / "d8.part");
  // The reported 7 bytes are the length of the text the link leads to, so a wrong size cannot be
  // the reason for the failure.
  report(s, "i2", "d8", 42, p.staging() / "d8.part", 7, "b.zip");
  const auto items_before = Session::items(p.warehouse()).size();
  const std::string linked = s.answer("a2", "warehouse.importDownloads", R"(,"params":{"downloadIds":["d8"]})");
  const std::string failed = s.completed(linked);
  EXPECT_NE(failed.find(R"("code":"qor.warehouse.invalidSource")"), std::string::npos) << failed;
  // The count is unchanged, so the failed task did not leave an empty item folder behind.
  EXPECT_EQ(Session::items(p.warehouse()).size(), items_before);

  // A finished download is listed while its file is as received below the
  // staging folder it was written in: its stored path is reopened there, so
  // neither a link on the way nor a file outside the folder is listed, though
  // each has the received size.
  fs::create_directories(p.dir.path() / "away");
  write(p.dir.path() / "away" / "d7.part", "seven b");
  // Here the link is a folder on the way and the file itself is an ordinary one, unlike d8 above,
  // where the file was the link.
  fs::create_symlink(p.dir.path() / "away", p.staging() / "via");
  report(s, "i4", "d7", 43, p.staging() / "via" / "d7.part", 7, "c.zip");
  write(p.dir.path() / "outside.part", "outside");
  report(s, "i5", "d6", 44, p.dir.path() / "outside.part", 7, "d.zip");
  write(p.staging() / "d5.part", "staged!");
  report(s, "i6", "d5", 45, p.staging() / "d5.part", 7, "e.zip");
  const std::string listed = s.answer("l3", "downloads.listCompleted", "");
  // The control for the two checks after it: d5 has the same size and is reported the same way,
  // but it lies directly in the staging folder. Its presence shows that the listing works and that
  // the others are left out for their paths.
  EXPECT_NE(listed.find(R"("downloadId":"d5")"), std::string::npos) << listed;
  EXPECT_EQ(listed.find(R"("downloadId":"d7")"), std::string::npos) << listed;
  EXPECT_EQ(listed.find(R"("downloadId":"d6")"), std::string::npos) << listed;

  // Parameter rules.
  const std::string invalid = "qor.warehouse.invalid_params";
  const std::string key = "errors.warehouse.invalidParams";
  // An empty list is refused, as is one with a single wrong element, so the valid id beside the
  // number is not adopted on its own.
  EXPECT_EQ(s.answer("v1", "warehouse.importDownloads", R"(,"params":{"downloadIds":[]})"), refused("v1", invalid, "validation", key));
  EXPECT_EQ(s.answer("v2", "warehouse.importDownloads", R"(,"params":{"downloadIds":["a",1]})"), refused("v2", invalid, "validation", key));
  // This method requires a params object, even an empty one, while downloads.listCompleted above
  // answered both with and without it.
  EXPECT_EQ(s.answer("v3", "warehouse.listEntries", ""), refused("v3", invalid, "validation", key));
  EXPECT_EQ(s.answer("v4", "warehouse.entryDetail", R"(,"params":{"warehouseItemId":"x","more":1})"), refused("v4", invalid, "validation", key));
  // The request is well formed and fails at the lookup, so it gets a code of its own and not the
  // one for invalid parameters.
  EXPECT_EQ(s.answer("v5", "warehouse.entryDetail", R"(,"params":{"warehouseItemId":"whi-none"})"),
            refused("v5", "qor.warehouse.entry_not_found", "validation", "errors.warehouse.entryNotFound"));
  // Mode names are matched by exact letter case, and so are method names in the next check, where
  // the method counts as unknown.
  EXPECT_EQ(s.answer("v6", "warehouse.setArtifactMode", R"(,"params":{"warehouseItemId":"x","mode":"GENERATE_VPM"})"), refused("v6", invalid, "validation", key));
  EXPECT_EQ(s.answer("v7", "warehouse.ListEntries", R"(,"params":{})"),
            refused("v7", "qor.provider.unknown_method", "validation", "errors.provider.unknownMethod"));
  EXPECT_EQ(s.answer("v8", "downloads.listCompleted", R"(,"params":{"x":1})"),
            refused("v8", "qor.downloads.invalid_params", "validation", "errors.downloads.invalidParams"));
  // The entry exists and the parameters are right, so what is missing is the editor, which
  // options() does not set.
  EXPECT_EQ(s.answer("v9", "warehouse.generateVpm", R"(,"params":{"warehouseItemId":")" + made.item + "\"}"),
            refused("v9", "qor.warehouse.unavailable", "unavailable", "errors.warehouse.unavailable"));

  // Modes: the entry's own, cleared back to the global default.
  EXPECT_EQ(s.answer("m1", "warehouse.setGlobalDefaultMode", R"(,"params":{"mode":"generate_vpm"})"),
            ok("m1", R"({"schemaVersion":"0.5","operation":"warehouse.setGlobalDefaultMode","globalDefaultMode":"generate_vpm"})"));
  // A null removes the entry's own mode, and the effective mode then follows the global default
  // set just before. The detail below confirms it: artifactMode is null while the effective mode
  // is still generate_vpm.
  EXPECT_EQ(s.answer("m2", "warehouse.setArtifactMode", R"(,"params":{"warehouseItemId":")" + made.item + R"(","mode":null})"),
            ok("m2", R"({"schemaVersion":"0.5","operation":"warehouse.setArtifactMode","warehouseItemId":")" + made.item +
                         R"(","effectiveMode":"generate_vpm"})"));
  const std::string detail = s.answer("m3", "warehouse.entryDetail", R"(,"params":{"warehouseItemId":")" + made.item + "\"}");
  EXPECT_NE(detail.find(R"("artifactMode":null,"effectiveArtifactMode":"generate_vpm")"), std::string::npos) << detail;

  // Deleting originals: the verified entry loses its original file and row.
  const std::string del = s.answer("d1", "warehouse.deleteOriginals", R"(,"params":{"warehouseItemId":")" + made.item + "\"}");
  EXPECT_EQ(masked(del), ok("d1", R"({"schemaVersion":"0.5","operation":"warehouse.deleteOriginals","taskId":"X","correlationId":"c-d1"})"));
  // The result names what was removed by relative path and gives the digest of the generated copy
  // that stays, so it is clear which file still represents the entry.
  EXPECT_EQ(payload_of(s.completed(del)),
            R"({"correlationId":"c-d1","warehouseItemId":")" + made.item +
                R"(","deletedCount":1,"deletedRelativePaths":["Model.unitypackage"],"keptGeneratedSha256":")" +
                made.generated_sha + "\"}");
  // Checks the disk as well as the report: the original is gone and the archive in the vpm folder
  // remains.
  EXPECT_FALSE(fs::exists(p.warehouse() / made.item / "Model.unitypackage"));
  EXPECT_TRUE(fs::exists(p.warehouse() / made.item / "vpm" / "pkg-0.1.0.zip"));
  // An original recorded outside the root is not removed.
  const std::string outside = s.answer("d2", "warehouse.deleteOriginals", R"(,"params":{"warehouseItemId":")" + planted.item + "\"}");
  // The relative path of this entry looks like any other, so the refusal rests on the stored path.
  const std::string outside_done = s.completed(outside);
  EXPECT_NE(outside_done.find(R"("code":"qor.warehouse.maintenanceIoFailed")"), std::string::npos) << outside_done;
  EXPECT_TRUE(fs::exists(p.dir.path() / "outside" / "keep.unitypackage"));

  // Imports: the warehouse form keeps to the allow-list; paths take a single file.
  write(p.dir.path() / "in" / "Pack" / "a.unitypackage", "a");
  write(p.dir.path() / "in" / "Pack" / "c.txt", "c");
  const std::string imported = s.answer("w1", "warehouse.import",
                                        R"(,"params":{"sourceFolders":[")" + (p.dir.path() / "in" / "Pack").string() +
                                            R"("],"autoGenerate":null})");
  EXPECT_EQ(masked(imported), ok("w1", R"({"schemaVersion":"0.5","operation":"warehouse.import","taskId":"X","correlationId":"c-w1"})"));
  const std::string report_line = masked(payload_of(s.completed(imported)));
  // A skipped file does not fail the import: it is reported with its size and the reason. The
  // backslashes before the quotes are JSON escapes and belong to the expected text.
  EXPECT_NE(report_line.find(R"("imported":[{"relativePath":"a.unitypackage","artifactSha256":")" +
                             support::sha256_prefixed("a") +
                             R"(","sizeBytes":1}],"skipped":[{"relativePath":"c.txt","sizeBytes":1,)"
                             R"("reason":"extension \".txt\" is not in the allowed list"}]}]})"),
            std::string::npos)
      << report_line;
  // The same c.txt that the folder import has just skipped is accepted when it is named as a path.
  const std::string path_import =
      s.answer("p1", "library.importPaths",
               R"(,"kind":"command","commandId":"k1","params":{"schemaVersion":"0.2","sourcePaths":[")" +
                   (p.dir.path() / "in" / "Pack" / "c.txt").string() + R"("]})");
  EXPECT_EQ(masked(path_import), ok("p1", R"({"schemaVersion":"0.2","operation":"library.importPaths","taskId":"X","correlationId":"c-p1"})"));
  const std::string path_report = masked(payload_of(s.completed(path_import)));
  EXPECT_NE(path_report.find(R"("displayName":"c.txt","kind":"imported_material")"), std::string::npos) << path_report;
  // The command id again: the same paths answer the first task and import
  // nothing more; other paths under it are refused.
  static const std::regex task_of(R"re("taskId":"([^"]*)")re");
  std::smatch first_task;
  ASSERT_TRUE(std::regex_search(path_import, first_task, task_of)) << path_import;
  // Counted after the first import, so that the repeat and the conflicting command that follow can
  // be shown to add no folder.
  const auto items_after_import = Session::items(p.warehouse()).size();
  const std::string c_txt = (p.dir.path() / "in" / "Pack" / "c.txt").string();
  // Compared without masking, because the point is the exact task id: the answer has the first
  // task's id, but the correlation id of the new request.
  EXPECT_EQ(s.answer("p6", "library.importPaths",
                     R"(,"kind":"command","commandId":"k1","params":{"schemaVersion":"0.2","sourcePaths":[")" + c_txt +
                         R"("]})"),
            ok("p6", R"({"schemaVersion":"0.2","operation":"library.importPaths","taskId":")" + first_task[1].str() +
                         R"(","correlationId":"c-p6"})"));
  const std::string conflicting =
      s.answer("p7", "library.importPaths",
               R"(,"kind":"command","commandId":"k1","params":{"schemaVersion":"0.2","sourcePaths":[")" + c_txt +
                   R"(",")" + (p.dir.path() / "in" / "Pack" / "a.unitypackage").string() + R"("]})");
  // The id k1 is already bound to one path, and this request names two. It fails in the store with
  // an internal error, not in the parameter check.
  EXPECT_NE(conflicting.find(R"("ok":false,"error":{"contractVersion":"0.1","code":"qor.warehouse.storeFailed",)"
                             R"("category":"internal","messageKey":"errors.warehouse.storeFailed")"),
            std::string::npos)
      << conflicting;
  EXPECT_EQ(Session::items(p.warehouse()).size(), items_after_import);
  // A path that is not absolute is refused in the parameter check, before any task exists.
  EXPECT_EQ(s.answer("p2", "library.importPaths",
                     R"(,"kind":"command","commandId":"k2","params":{"schemaVersion":"0.2","sourcePaths":["relative/x"]})"),
            refused("p2", invalid, "validation", key));
  // Two paths that differ only in letter case and separators share a key.
  EXPECT_EQ(s.answer("p3", "library.importPaths",
                     R"(,"kind":"command","commandId":"k3","params":{"schemaVersion":"0.2","sourcePaths":["/Tmp/\u00C9x","/tmp\\\u00E9X"]})"),
            refused("p3", invalid, "validation", key));
  std::string many;
  // Builds 201 different absolute paths, from "/s0" to "/s200", with a comma before all but the
  // first. None repeats another, so the number of them is what the refusal is about.
  for (int i = 0; i < 201; ++i) many += (i ? ",\"/s" : "\"/s") + std::to_string(i) + "\"";
  EXPECT_EQ(s.answer("p4", "library.importFolders",
                     R"(,"kind":"command","commandId":"k4","params":{"schemaVersion":"0.1","sourceFolders":[)" + many + "]}"),
            refused("p4", invalid, "validation", key));
  // Version 0.2 is right for importPaths, but importFolders takes 0.1, so each method checks for
  // its own version.
  EXPECT_EQ(s.answer("p5", "library.importFolders",
                     R"(,"kind":"command","commandId":"k5","params":{"schemaVersion":"0.2","sourceFolders":["/x"]})"),
            refused("p5", invalid, "validation", key));
  // The provider has to be finished before the test opens its journal itself.
  EXPECT_EQ(s.run.wait(), 0) << s.run.stderr_text();

  // The command is kept under its id with the paths and the generation flag.
  auto journal = orchestrator::SqliteTaskStore::create(support::RootName::named(p.dir.path() / "journal" / "tasks.db"));
  ASSERT_TRUE(journal.has_value());
  ASSERT_TRUE(orchestrator::task_store_open(**journal).has_value());
  auto kept = orchestrator::task_store_list_idempotency_keys(**journal, "library.importPaths");
  ASSERT_TRUE(kept.has_value());
  // Of the path imports, k1 alone was accepted, so one key is kept. The refused k2 and k3 left
  // none, and the conflict under k1 added no second.
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ((*kept)[0].idempotency_key, "k1");
  EXPECT_EQ((*kept)[0].task_id, first_task[1].str());
  // The fingerprint still has the one path of the first command, so the conflicting request did
  // not overwrite it. The flag is written out as false although the request left it out.
  EXPECT_EQ((*kept)[0].request_fingerprint, R"({"sourcePaths":[")" + c_txt + R"("],"autoGenerate":false})");
}

// A file the walk listed and a link then replaced, held between the walk and
// the copies: the import skips it as the link it is, and the file the link
// leads to is neither copied nor recorded.
TEST(ProviderWarehouse, AFileReplacedByALinkAfterTheWalkIsNotCopied) {
  Provider p;
  const fs::path holds = p.dir.path() / "holds";
  RunOptions options = p.options();
  // Names the folder where the provider looks for holds; the hold's file name is the point at
  // which it waits.
  options.env["QOR_TEST_HOLD_FOLDER"] = holds.string();
  // Made before the Session starts the provider, so the hold is in place when the import gets to
  // that point.
  test_support::FifoHold hold(holds / "warehouse-intake-walked");
  const fs::path src = p.dir.path() / "in" / "Pack";
  write(src / "a.unitypackage", "a");
  write(src / "keep.unitypackage", "keep");
  // The content is easy to recognise and appears in no source file of the import, so finding it in
  // the warehouse could only mean that the link was followed.
  write(p.dir.path() / "home" / "id_ed25519", "PRIVATE KEY");
  Session s(std::move(options));
  const std::string accepted =
      s.answer("h1", "library.importFolders",
               R"(,"kind":"command","commandId":"h-1","params":{"schemaVersion":"0.1","sourceFolders":[")" +
                   src.string() + R"("]})");
  ASSERT_NE(accepted.find(R"("ok":true)"), std::string::npos) << accepted;
  // From here until release() the walk is done and no copy has begun. The swap below depends on
  // this: earlier, the walk itself would have met the link.
  ASSERT_TRUE(hold.reached());
  fs::remove(src / "a.unitypackage");
  fs::create_symlink(p.dir.path() / "home" / "id_ed25519", src / "a.unitypackage");
  hold.release();
  const std::string report = payload_of(s.completed(accepted));
  // The untouched file is imported as usual, so one replaced file does not spoil the rest. The
  // size of the skipped one is null, since the link is not followed to measure anything.
  EXPECT_NE(report.find(R"("imported":[{"relativePath":"keep.unitypackage","artifactSha256":")" +
                        support::sha256_prefixed("keep") +
                        R"(","sizeBytes":4}],"skipped":[{"relativePath":"a.unitypackage","sizeBytes":null,)"
                        R"("reason":"links/reparse points are not copied"}])"),
            std::string::npos)
      << report;
  // Looks at the bytes of every file in the warehouse and not at names, so a copy under an
  // unexpected name would be found as well.
  for (const auto& e : fs::recursive_directory_iterator(p.warehouse())) {
    if (!e.is_regular_file()) continue;
    EXPECT_NE(read(e.path()), "PRIVATE KEY") << e.path();
  }
  // Closing its input ends the provider, which must then exit with 0.
  s.run.close_stdin();
  EXPECT_EQ(s.run.wait(), 0) << s.run.stderr_text();
}

// A file of the same size put in place of one of a batch's written files
// while the batch waits to be made durable, as another program could: the
// warehouse form's copy at its own name, the command forms' ".qor-import-"
// temporary where the files have names while written. The store records
// the files before it, nothing of that file or after it, and no digest for
// bytes that do not stand at the recorded name; the import fails as a copy
// whose size check failed. Where the command forms write with no name there
// is nothing to put in place of: a file planted at the destination's name is
// replaced by the copy, and every recorded digest is true.
TEST(ProviderWarehouse, AFilePutInPlaceOfABatchsWrittenFileIsNotRecorded) {
  // The params text stops inside the opened list and its first quote; the loop adds the folder and
  // closes both.
  struct Case {
    const char* label;
    const char* method;
    const char* params;
  } cases[] = {
      {"library.importFolders", "library.importFolders", R"(,"kind":"command","commandId":"r-1","params":{"schemaVersion":"0.1","sourceFolders":[")"},
      {"warehouse.import", "warehouse.import", R"(,"params":{"sourceFolders":[")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Provider p;
    const fs::path holds = p.dir.path() / "holds";
    RunOptions options = p.options();
    options.env["QOR_TEST_HOLD_FOLDER"] = holds.string();
    test_support::FifoHold hold(holds / "warehouse-intake-batch-written");
    const fs::path src = p.dir.path() / "in" / "Pack";
    // Each file holds its letter four times, so the sizes are equal and the bytes differ. That is
    // what lets the search below find b by its content.
    for (const char* name : {"a", "b", "c"}) write(src / (std::string(name) + ".unitypackage"), std::string(4, name[0]));
    Session s(std::move(options));
    const std::string accepted = s.answer("r1", c.method, c.params + src.string() + R"("]})");
    ASSERT_NE(accepted.find(R"("ok":true)"), std::string::npos) << accepted;
    // All three files have been written by now but are not yet durable or recorded, so a swap made
    // here comes before the store knows about any of them.
    ASSERT_TRUE(hold.reached());
    const auto items = Session::items(p.warehouse());
    ASSERT_EQ(items.size(), 1u);
    // b's bytes under a name: its copy, or its temporary.
    fs::path replaced;
    // Searches by content because the name depends on how the files are written. If no file shows
    // b's bytes, the copies have no names yet and the path stays empty.
    for (const auto& e : fs::directory_iterator(items[0])) {
      if (read(e.path()) == "bbbb") replaced = e.path();
    }
    // Decides everything expected further down: the import fails when there was a name to replace,
    // and succeeds when there was none.
    const bool named = !replaced.empty();
    // Four bytes, like the file it replaces, so a comparison of sizes alone would not notice. It
    // is written elsewhere and renamed into place, which swaps the whole file and does not write
    // into the existing one.
    write(p.dir.path() / "planted", "XXXX");
    fs::rename(p.dir.path() / "planted", named ? replaced : items[0] / "b.unitypackage");
    hold.release();
    const std::string done = s.completed(accepted);
    if (named) {
      EXPECT_NE(done.find(R"("code":"qor.warehouse.copySizeMismatch")"), std::string::npos) << done;
    } else {
      EXPECT_NE(done.find(R"("state":"succeeded")"), std::string::npos) << done;
    }
    s.run.close_stdin();
    EXPECT_EQ(s.run.wait(), 0) << s.run.stderr_text();

    // The store is opened after the provider has exited, so it shows the final state.
    auto store = bdl::open_bdl_store_at(qor::support::RootName::named(p.dir.path() / "data" / "bdl"), "bdl.db");
    ASSERT_TRUE(store.has_value()) << store.error().message();
    auto entries = bdl::list_warehouse_items(*store, bdl::ArtifactMode::use_original_unitypackage);
    ASSERT_TRUE(entries.has_value());
    ASSERT_EQ(entries->size(), 1u);
    auto copies = bdl::list_artifact_copies(*store, entries->front().warehouse_item_id);
    ASSERT_TRUE(copies.has_value());
    std::vector<std::string> recorded;
    for (const auto& copy : *copies) {
      recorded.push_back(copy.relative_path);
      // Every recorded digest is checked against the bytes now at the stored path, which would
      // expose the planted file if it had been recorded under b's digest.
      EXPECT_EQ(support::sha256_prefixed(read(copy.stored_path)), copy.artifact_sha256) << copy.stored_path;
    }
    // In the failing case a stays recorded because it comes before the swapped file; b and the
    // untouched c after it are left out.
    EXPECT_EQ(recorded, (named ? std::vector<std::string>{"a.unitypackage"}
                              : std::vector<std::string>{"a.unitypackage", "b.unitypackage", "c.unitypackage"}));
    // The artifact table is checked apart from the copies: b's digest is known just when the
    // import succeeded, and the planted bytes are unknown in both cases. The arrow passes through
    // the lookup's own result to the optional row inside it.
    EXPECT_EQ(bdl::get_local_artifact(*store, support::sha256_prefixed("bbbb"))->has_value(), !named);
    EXPECT_FALSE(bdl::get_local_artifact(*store, support::sha256_prefixed("XXXX"))->has_value());
  }
}

TEST(ProviderWarehouse, ImportOfAFolderHoldingOrInsideTheWarehouseIsRefused) {
  Provider p;
  // This folder exists on disk alone and has no row in the store, which is why the listing at the
  // end is empty although the folder is still there.
  write(p.warehouse() / "whi-before" / "a.unitypackage", "kept");
  Session s(p);
  // Taken once, before the first import, so that a change made by any of the four attempts would
  // show against it.
  const auto before = Session::tree(p.warehouse());
  // The provider's own folder holds the warehouse; whi-before lies inside it.
  const std::string holding = p.dir.path().string();
  const std::string inside = (p.warehouse() / "whi-before").string();
  // Has no command id, because each row puts a different one in front. With a shared id the second
  // import would clash with the first command and not be judged on its folder.
  const std::string library = R"(,"kind":"command","params":{"schemaVersion":"0.1","sourceFolders":[")";
  struct Case {
    std::string id, method, rest;
  } cases[] = {
      {"w1", "warehouse.import", R"(,"params":{"sourceFolders":[")" + holding + R"("]})"},
      {"w2", "warehouse.import", R"(,"params":{"sourceFolders":[")" + inside + R"("]})"},
      {"f1", "library.importFolders", R"(,"commandId":"f-1")" + library + holding + R"("]})"},
      {"f2", "library.importFolders", R"(,"commandId":"f-2")" + library + inside + R"("]})"},
  };
  for (const auto& c : cases) {
    const std::string accepted = s.answer(c.id, c.method, c.rest);
    // The request is valid in form, so it is accepted; the folder's position is judged when the
    // task runs, and the refusal comes in the task's last event.
    ASSERT_NE(accepted.find(R"("ok":true)"), std::string::npos) << accepted;
    const std::string failed = s.completed(accepted);
    EXPECT_NE(failed.find(R"("state":"failed")"), std::string::npos) << failed;
    EXPECT_NE(failed.find(R"("code":"qor.warehouse.invalidSource")"), std::string::npos) << failed;
    // No item folder was created, not even an empty one, and the file already there was not
    // copied.
    EXPECT_EQ(Session::tree(p.warehouse()), before) << c.id;
  }
  EXPECT_EQ(s.answer("l1", "warehouse.listEntries", R"(,"params":{})"),
            ok("l1", R"({"schemaVersion":"0.6","operation":"warehouse.listEntries","result":{"entries":[]}})"));
}

}  // namespace
}  // namespace qor::e2e
