// library.list over 5,000 products and 20,000 stored copies (sparse files,
// each a managed download of its product) beside the bare file-system work
// the list needs per copy: one lstat and two realpath calls; a removal
// preview over the same copies with 100 drafts; and removing 200 files of
// 4 MB beside `openssl dgst -sha256` of the same files.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/concat_warnings.h"
#include "bench/support/bench_inputs.h"
#include "bench/support/open_stores.h"
#include "acquisition/library_download/service.h"
#include "acquisition/library_maintenance/removal_routes.h"
#include "acquisition/library_view/recipe_drafts.h"
#include "bdl-store/warehouse.h"
#include "orchestrator/task_store/task_rows.h"
#include "acquisition/library_view/library_query.h"
#include "bench/library_service.h"
#include "bdl-store/artifacts.h"
#include "bdl-store/managed_files.h"
#include "bdl-store/products.h"
#include "bdl-store/store.h"
#include "orchestrator/task_runtime/task_runtime.h"
#include "support/digest.h"
#include "support/time.h"
#include "orchestrator/store_folder_test_util.h"

namespace qor_bench_library_view {
namespace {

namespace fs = std::filesystem;
namespace oc = qor::orchestrator;
namespace bdl = qor::bdl;

// A smoke run takes the second value of each pair, so it has 50 products with 200 copies where a
// full run has 5,000 with 20,000.
const int PRODUCTS = qor_bench::sized(5000, 50);
constexpr int FILES_PER_PRODUCT = 4;
// Used both as the length of the sparse copies and as the size of the buffer for the removal
// files, so a smoke run shrinks both to 4 KiB.
const std::int64_t FILE_BYTES = qor_bench::sized<std::int64_t>(4 << 20, 4 << 10);

struct Library {
  fs::path dir;
  fs::path root;
  std::shared_ptr<bdl::BdlStore> store;
  std::shared_ptr<qor::acquisition::LibraryDownloadService> service;
  std::vector<std::string> stored;
  std::shared_ptr<qor::acquisition::RecipeDraftStore> drafts;
};

// The set-up calls are passed as arguments to this, so they must run in every build; turning it
// into a macro that compiles away would leave the fixture empty. It ends the whole program, since
// no figure means anything over a half-built library.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "setup failed: %s\n", what);
    std::exit(1);
  }
}

// Dropped when every benchmark has run: once the removal tasks' workers have
// let go of the stores as well, the folder is removed.
void remove_library(Library& l) {
  // Copied first, because the assignment below empties the path along with everything else.
  const fs::path dir = l.dir;
  // Lets go of the fixture's own references to the store, the service and the drafts. Without this
  // the wait below would be for stores the fixture itself still holds open, and the folder must
  // not go while they are in use.
  l = Library{};
  qor_bench::wait_until_stores_closed();
  fs::remove_all(dir);
}

Library& library() {
  // Built once, on the first call, and shared by every benchmark here. Callers fetch it before
  // their timed loop, so the build is not in the figures.
  static Library lib = [] {
    Library l;
    // The process number keeps two runs at the same time apart; the removal that follows clears
    // what an earlier process with the same number may have left.
    l.dir = fs::temp_directory_path() / ("qor-bench-library-view-" + std::to_string(::getpid()));
    fs::remove_all(l.dir);
    // The callback asks for library() only when it runs. By then the static is complete and it
    // gets the same object; calling it while this lambda is still building would re-enter the
    // initialisation.
    qor_bench::at_end().push_back([] { remove_library(library()); });
    l.root = l.dir / "warehouse";
    fs::create_directories(l.root);
    l.store = qor::bench::new_bench_store(l.dir);
    check(l.store != nullptr, "bdl store");
    const std::string at = "2026-01-02T03:04:05.006Z";
    // Runs on across products so that no two files share an id: product 0 has 1000 to 1003,
    // product 1 has 1004 to 1007. The item folders and download names are made from it.
    std::int64_t downloadable = 1000;
    for (int p = 0; p < PRODUCTS; ++p) {
      const std::string id = "booth:" + std::to_string(100000 + p);
      bdl::ProductObservation o;
      o.product_id = id;
      o.native_product_id = std::to_string(100000 + p);
      o.source_url = "https://market.example.com/en/items/" + o.native_product_id;
      o.title = "Product " + std::to_string(p);
      o.content_hash = "sha256:" + std::string(64, 'a');
      o.observed_at = at;
      o.processor_version = "bench";
      check(bdl::upsert_product_observation(*l.store, o).has_value(), "product");
      std::vector<bdl::DownloadableObservation> files;
      for (int f = 0; f < FILES_PER_PRODUCT; ++f) files.push_back({downloadable + f, "file" + std::to_string(f) + ".unitypackage"});
      check(bdl::upsert_product_downloadables(*l.store, id, files, at, std::nullopt, std::nullopt).has_value(), "files");
      for (const auto& file : files) {
        // File names repeat in every product (file0 to file3), so each copy needs an item folder
        // of its own to keep the paths distinct.
        const std::string item = "whi-" + std::to_string(file.downloadable_id);
        const fs::path path = l.root / item / file.anchor_text;
        fs::create_directories(path.parent_path());
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        // Sets the length without writing any data. A full run shows about 78 GiB of files, which
        // takes little space only where the file system supports sparse files.
        check(fd >= 0 && ::ftruncate(fd, FILE_BYTES) == 0, "sparse file");
        ::close(fd);
        // This is the digest of the path text, not of the file's bytes. It gives each copy its own
        // artifact without reading 4 MiB of zeros, but the recorded digest does not match the
        // content, so these copies suit only work that does not compare the two.
        const std::string sha = "sha256:" + qor::support::sha256_hex(path.string());
        check(bdl::register_local_artifact(*l.store, {sha, FILE_BYTES, std::nullopt, std::nullopt, at}).has_value(),
              "artifact");
        check(bdl::adopt_managed_download(*l.store, {item, file.anchor_text, file.anchor_text, path.string(), sha,
                                                     "d-" + item, at,
                                                     static_cast<std::uint64_t>(file.downloadable_id)})
                  .has_value(),
              "copy");
        l.stored.push_back(path.string());
      }
      downloadable += FILES_PER_PRODUCT;
    }
    // Made after the rows are in, over the same store object the fixture holds.
    l.service = qor::bench::new_bench_library_service(l.dir, l.store, l.root);
    check(l.service != nullptr, "service");
    // 100 drafts of 10 selections each, naming stored products and contents.
    l.drafts = qor::acquisition::new_recipe_draft_store(qor::orchestrator::store_folder_at(l.dir / "recipe-selection-drafts"));
    for (int d = 0; d < 100; ++d) {
      std::string selections;
      for (int k = 0; k < 10; ++k) {
        // Steps through every fifth product. Draft 2, selection 3 gives (20 + 3) * 5 = 115, so
        // booth:100115. In a full run the highest is 999 * 5 = 4995 and no product is named twice;
        // in a smoke run the remainder wraps, and every draft names the same ten products.
        const int p = (d * 10 + k) * 5 % PRODUCTS;
        selections += std::string(k ? "," : "") + R"({"identity":"booth:)" + std::to_string(100000 + p) +
                      R"(","displayName":"P","source":"cloud"})";
      }
      auto params = qor::support::json::parse(R"({"schemaVersion":"0.1","draftId":"recipe-draft-)" +
                                              std::to_string(d) + R"(","title":"T","baseRevision":0,"selections":[)" +
                                              selections + "]}");
      check(qor::acquisition::handle_recipe_draft_routes(*l.drafts, "recipeDraft.save", *params).has_value(), "draft");
    }
    return l;
  }();
  return lib;
}

void LibraryList5000Products20000Copies(benchmark::State& state) {
  auto& l = library();
  qor::support::json::Value params = qor::support::json::Value::object();
  params["schemaVersion"] = "0.1";
  // The page holds at most 200 products, but the total checked below must still count all of them.
  params["limit"] = 200;
  for (auto _ : state) {
    auto reply = qor::acquisition::library_query(*l.store, l.service->warehouse_root, bdl::ArtifactMode::use_original_unitypackage,
                                                 *l.service, params);
    // The test for a missing reply has to come first, as the second half dereferences it.
    if (!reply || (*reply)["total"].get<std::uint64_t>() != static_cast<std::uint64_t>(PRODUCTS)) state.SkipWithError("unexpected reply");
    benchmark::DoNotOptimize(reply);
  }
  state.counters["copies"] = static_cast<double>(l.stored.size());
}

// The baseline does the root's realpath again for each copy on purpose, to match two calls per
// copy; moving it out of the loop would change what is compared.
void LstatAndTwoRealpathPerCopy(benchmark::State& state) {
  auto& l = library();
  for (auto _ : state) {
    std::size_t inside = 0;
    for (const auto& path : l.stored) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      // With a null buffer realpath allocates the result, so both are freed below; free accepts
      // the null of a failed call.
      char* root = ::realpath(l.root.c_str(), nullptr);
      char* resolved = ::realpath(path.c_str(), nullptr);
      // Both sides are resolved, so a temporary folder reached through a symbolic link still gives
      // a matching prefix.
      if (root && resolved && std::string_view(resolved).starts_with(root)) ++inside;
      std::free(root);
      std::free(resolved);
    }
    benchmark::DoNotOptimize(inside);
  }
  state.counters["copies"] = static_cast<double>(l.stored.size());
}

void RemovalPreview20000Copies100Drafts(benchmark::State& state) {
  auto& l = library();
  // The first product made above. In a full run only draft 0 names it, through its first
  // selection, yet the preview is asked over the whole library.
  auto params = *qor::support::json::parse(
      R"({"schemaVersion":"0.1","target":{"kind":"product","id":"booth:100000"}})");
  for (auto _ : state) {
    auto preview = qor::acquisition::handle_library_removal_route(*l.service, "library.removalPreview", params,
                                                                  *l.drafts, nullptr);
    if (!preview || (*preview)["files"].size() != FILES_PER_PRODUCT) state.SkipWithError("unexpected preview");
    benchmark::DoNotOptimize(preview);
  }
}

// 200 files of 4 MB of real content in one imported entry.
struct RemovalSet {
  std::string item;
  std::vector<std::string> paths;
  // The inside of a JSON array, quoted and joined by commas but without brackets, ready to be put
  // into the removal request.
  std::string copy_ids;
};

// Adds its 200 copies to the shared library. It is first called by the openssl benchmark, which is
// registered after the list and the preview, so in registration order those two run over the
// product copies alone.
RemovalSet& removal_set() {
  static RemovalSet set = [] {
    auto& l = library();
    RemovalSet r;
    bdl::IdSource ids;
    auto item = bdl::create_warehouse_item(*l.store, ids, "Bulk", "imported_material", "t");
    check(item.has_value(), "item");
    r.item = item->warehouse_item_id;
    std::string block(FILE_BYTES, '\0');
    for (int f = 0; f < 200; ++f) {
      // Changes one byte in every 4096. File 3 has 3 + 2 = 5 at offset 8192. The first byte is the
      // file's number, below 200, so all files differ and each gets a digest of its own, even in a
      // smoke run where only that byte is set.
      for (std::size_t i = 0; i < block.size(); i += 4096) block[i] = static_cast<char>(f + i / 4096);
      QOR_CONCAT_WARNINGS_OFF
      const fs::path path = l.root / r.item / ("f" + std::to_string(f) + ".bin");
      QOR_CONCAT_WARNINGS_ON
      fs::create_directories(path.parent_path());
      const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
      check(fd >= 0 && ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size()), "file");
      ::close(fd);
      // Here the digest is of the bytes written, unlike the product copies above, so record and
      // content agree.
      const std::string sha = "sha256:" + qor::support::sha256_hex(block);
      check(bdl::register_local_artifact(*l.store, {sha, FILE_BYTES, std::nullopt, std::nullopt, "t"}).has_value(),
            "artifact");
      auto copy = bdl::add_artifact_copy(*l.store, ids, r.item, sha, path.filename().string(), path.string(),
                                         bdl::ArtifactRole::original, "t");
      check(copy.has_value(), "copy");
      r.copy_ids += std::string(f ? "," : "") + "\"" + copy->copy_id + "\"";
      r.paths.push_back(path.string());
    }
    return r;
  }();
  return set;
}

void OpensslDgst200Files4MB(benchmark::State& state) {
  auto& r = removal_set();
  std::string command = "openssl dgst -sha256";
  // The single quotes keep spaces in a path from splitting it; a path with a single quote in it
  // would break the command. One process hashes all the files, so its start is paid once.
  for (const auto& p : r.paths) command += " '" + p + "'";
  command += " > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("openssl dgst failed");
  }
}

void Remove200Files4MB(benchmark::State& state) {
  auto& l = library();
  auto& r = removal_set();
  const std::string target = R"({"kind":"entry","id":")" + r.item + R"("})";
  for (auto _ : state) {
    // The preview and the building of the request are kept out of the time. The removal request
    // has to carry the preview's hash, so the preview must come first.
    state.PauseTiming();
    auto preview = qor::acquisition::handle_library_removal_route(
        *l.service, "library.removalPreview", *qor::support::json::parse(R"({"schemaVersion":"0.1","target":)" + target + "}"),
        *l.drafts, nullptr);
    if (!preview) {
      state.SkipWithError("preview failed");
      break;
    }
    auto params = qor::support::json::parse(R"({"schemaVersion":"0.1","removalId":"library-removal-bench","target":)" +
                                            target + R"(,"copyIds":[)" + r.copy_ids + R"(],"previewHash":")" +
                                            (*preview)["previewHash"].get<std::string>() + "\"}");
    // The time covers accepting the request and the task's whole run, not just the reply.
    state.ResumeTiming();
    auto accepted = qor::acquisition::handle_library_removal_route(*l.service, "library.removeFiles", *params,
                                                                   *l.drafts, nullptr);
    if (!accepted) {
      state.SkipWithError(accepted.error().c_str());
      break;
    }
    const std::string task = (*accepted)["taskId"].get<std::string>();
    // The route answers with a task id while the work goes on in the background, so the journal is
    // polled until the task reaches a terminal state. A failed read or a row not there yet is
    // simply tried again; the 1 ms sleep is also the grain of the figure.
    for (;;) {
      auto row = oc::task_store_get_task(*l.service->task_store, task);
      if (row && *row && oc::task_state_is_terminal((*row)->state)) break;
      ::usleep(1000);
    }
  }
}

}  // namespace

// Real time is used because the removal runs in the background and openssl in a child process,
// which this thread's CPU time would not show.
BENCHMARK(LibraryList5000Products20000Copies)->Unit(benchmark::kMillisecond)->Iterations(qor_bench::sized(5, 1))->UseRealTime();
BENCHMARK(LstatAndTwoRealpathPerCopy)->Unit(benchmark::kMillisecond)->Iterations(qor_bench::sized(5, 1))->UseRealTime();
BENCHMARK(RemovalPreview20000Copies100Drafts)->Unit(benchmark::kMillisecond)->Iterations(qor_bench::sized(5, 1))->UseRealTime();
BENCHMARK(OpensslDgst200Files4MB)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
// Must stay last and at one iteration: it uses up the files that the openssl benchmark before it
// reads, and a second pass would have nothing left to remove.
BENCHMARK(Remove200Files4MB)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace qor_bench_library_view
