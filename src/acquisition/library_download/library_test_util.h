#pragma once
// Test fixture of the library download service: a task journal and a BDL
// store in a fresh folder, a warehouse root and its staging folder, one
// product with three downloadables, and helpers that report download
// events and build scripted adoption bodies.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "acquisition/library_download/batch_routes.h"
#include "acquisition/library_download/service.h"
#include "bdl-store/download_events.h"

namespace qor::acquisition::testing {

// Downloadables of the fixture product "booth:7": 41 "a.zip", 42 "b.zip",
// 43 "c.unitypackage".
inline constexpr std::string_view PRODUCT = "booth:7";
inline constexpr std::string_view HOST = "market.test";

class LibraryFixture {
 public:
  LibraryFixture();
  ~LibraryFixture();
  LibraryFixture(const LibraryFixture&) = delete;
  LibraryFixture& operator=(const LibraryFixture&) = delete;

  // A new service over the same journal and store, as after a restart.
  void restart();

  // Runs one batch method with params given as JSON text.
  std::expected<support::json::Value, std::string> call(std::string_view method, std::string_view params);
  std::expected<support::json::Value, std::string> begin(std::string_view batch, std::string_view ids = "[41, 42]");
  std::expected<support::json::Value, std::string> observe(std::string_view batch, std::int64_t id,
                                                           std::string_view outcome,
                                                           std::optional<std::string> download = std::nullopt);
  std::expected<support::json::Value, std::string> status(std::string_view batch);

  // Records one event of `download` for downloadable `id` ("started",
  // "progress", "completed", "cancelled", "failed").
  void report(const std::string& download, std::int64_t id, bdl::DownloadEventKind kind);
  // Reports started and completed, with a staged file.
  void deliver(const std::string& download, std::int64_t id);
  // Reports started and completed of a staged file holding `bytes` (written
  // at `staged`, staging/<download>.part by default, unless something is
  // there already) with `reported` received bytes (default: the size).
  void deliver_file(const std::string& download, std::int64_t id, const std::string& bytes,
                    std::optional<std::string> suggested, std::optional<std::filesystem::path> staged = {},
                    std::optional<std::uint64_t> reported = {});

  // The newest checkpoint of a batch, read back.
  library_download::Checkpoint checkpoint(std::string_view batch);
  orchestrator::StoredTask task(std::string_view id);
  // Number of journal events so far.
  std::uint64_t journal_size();
  // Waits until the task is terminal in the journal (at most 10 s).
  bool wait_terminal(std::string_view id);

  std::filesystem::path dir;
  std::shared_ptr<orchestrator::SqliteTaskStore> tasks;
  std::shared_ptr<bdl::BdlStore> bdl;
  std::shared_ptr<LibraryDownloadService> service;
  std::shared_ptr<RuntimeEvents> events = std::make_shared<RuntimeEvents>("runtime events");
  AdoptBatchBodyFactory adopt_body;  // given to every service this fixture builds
};

// A body that reports `reports` one by one as {"libraryFile": …} and then
// ends with `final_state` (succeeded gives a result with the files).
AdoptBatchBodyFactory scripted_adoption(std::vector<library_download::File> reports,
                                        orchestrator::TaskState final_state);

// A file as begin plans it, in phase `phase`.
library_download::File planned(std::int64_t id, std::string name, FilePhase phase);

}  // namespace qor::acquisition::testing
