/*
 * Keeps one JSON release record per run and answers what bake, upload and the shell ask around it:
 * whether a line may be released, how a step ended, and what to display. Loading and saving both
 * take their file name from release_record_path, so a run id is checked before it names a file. A
 * record that was never saved loads as an empty one, so first use needs no special case. Load and
 * save are separate calls without a lock, so of two overlapping changes to one record the later
 * save wins.
 */
#include "orchestrator/wyk_production/release.h"

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <system_error>

#include "orchestrator/io_error.h"
#include "orchestrator/wyk_production/errors.h"
#include "orchestrator/wyk_production/line_store.h"
#include "support/fs/beneath_root.h"
#include "support/fs/atomic_file.h"
#include "support/codec/codec.h"
#include "support/fs/untrusted_file.h"

namespace qor::orchestrator {

namespace {

namespace fs = std::filesystem;

// A record of 20 uploads with their longest texts stays far below this.
constexpr std::size_t MAX_RELEASE_RECORD_BYTES = 16u * 1024 * 1024;

}  // namespace

// Builds the path without touching the disk. The allowed characters leave out "." and "/", so an
// id cannot lead out of `releases`: "run-7" gives releases/run-7.json, while "../x" gives
// run_invalid.
std::expected<fs::path, AppErrorV1> release_record_path(const fs::path& data_folder, std::string_view run_id) {
  // The identity rule of line documents: 1 to 100 of A-Z, a-z, 0-9 and "-".
  const bool valid = !run_id.empty() && run_id.size() <= 100 &&
                     std::all_of(run_id.begin(), run_id.end(), [](char c) {
                       // Explicit ranges do not vary with the locale, as std::isalnum can, and
                       // also hold for negative char values.
                       return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
                     });
  if (!valid) return std::unexpected(production_error("run_invalid", "Invalid production run identity."));
  return data_folder / "releases" / (std::string(run_id) + ".json");
}

std::expected<ReleaseRecord, AppErrorV1> load_release_record(const support::RootName& data_folder,
                                                             std::string_view run_id) {
  // Checks the id and supplies the file name; the read itself goes through the opened data folder,
  // not through this path.
  auto path = release_record_path(data_folder.path(), run_id);
  if (!path) return std::unexpected(path.error());
  // Carries the requested id, so a caller can fill it and pass it straight to save_release_record.
  const ReleaseRecord none{"0.1", std::string(run_id), std::nullopt, {}};
  // Read below the data folder: a link at `releases` is refused, never followed.
  auto data = support::BeneathDir::open_root(data_folder);
  // No data folder yet means nothing was ever stored. Other failures to open it are reported.
  if (!data && data.error().error_number == ENOENT) return none;
  if (!data) return std::unexpected(production_error("store_failed", data.error().message));
  auto bytes = support::read_untrusted_beneath(*data, "releases/" + path->filename().string(), MAX_RELEASE_RECORD_BYTES);
  if (!bytes) {
    // Only a missing file counts as empty. Were an unreadable one treated the same, the next save
    // could replace its uploads with an empty history.
    if (bytes.error().kind == support::UntrustedReadError::Kind::not_found) return none;
    return std::unexpected(production_error("store_failed", bytes.error().message));
  }
  auto record = read_release_record(*bytes);
  if (!record) return std::unexpected(production_store_failed_json(record.error()));
  // The id inside must match the file name, because saving goes by the id inside: a record copied
  // from another run would otherwise be written back to that run's file.
  if (record->schema_version != "0.1" || record->run_id != run_id) {
    return std::unexpected(production_error("release_invalid", "The release record belongs to another run."));
  }
  return std::move(*record);
}

// The target comes from record.run_id alone, so an empty or malformed id fails with run_invalid
// before any folder is opened or made.
std::expected<void, AppErrorV1> save_release_record(const support::RootName& data_folder, const ReleaseRecord& record) {
  auto path = release_record_path(data_folder.path(), record.run_id);
  if (!path) return std::unexpected(path.error());
  // Below the data folder no name is followed as a link; a link at the
  // record's own name is refused rather than replaced.
  auto data = support::open_or_make_root(data_folder);
  if (!data) return std::unexpected(production_error("store_failed", os_error_text(data.error().error_number)));
  auto folder = data->make_folders("releases");
  if (!folder) return std::unexpected(production_error("store_failed", folder.error().message));
  if (auto written = folder->write_file(path->filename().string(), write_release_record(record),
                                       support::BeneathWriteOptions{.refuse_link = true});
      !written) {
    return std::unexpected(production_error("store_failed", written.error().message));
  }
  return {};
}

std::expected<ProductionRun, AppErrorV1> load_releasable_line(const WykProductionService& service,
                                                              std::string_view run_id) {
  auto line = load_line(service, run_id);
  if (!line) return std::unexpected(line.error());
  if (line->phase != "succeeded") {
    return std::unexpected(production_error("result_not_ready", "Assemble the Avatar before releasing it."));
  }
  const support::json::Value& result = line->result;
  bool named = false;
  // The order of these tests matters: the const operator[] needs an object that holds the key. A
  // null result stops at the first test and ends as result_invalid.
  if (result.is_object() && result.contains("facts") && result["facts"].is_object()) {
    const auto& facts = result["facts"];
    const auto id = facts.find("avatarGlobalObjectId");
    named = id != facts.end() && id->is_string() && !id->get_ref<const std::string&>().empty();
  }
  if (!named) {
    return std::unexpected(production_error("result_invalid", "The result has no Avatar identity. Check it again."));
  }
  return std::move(*line);
}

void finish_running_step(std::vector<ProductionStep>& steps, std::string_view state, std::string_view detail) {
  // Makes a second call harmless: once a step has "failed", a later "succeeded" leaves it as it
  // is. Only the last step is looked at, and an empty list is left alone.
  if (steps.empty() || steps.back().state != "running") return;
  steps.back().state = std::string(state);
  steps.back().detail = std::string(detail);
}

std::string error_detail_or_code(const AppErrorV1& error) {
  if (error.params) {
    const auto found = error.params->find("detail");
    if (found != error.params->end()) {
      // A `detail` that is not text gives a null pointer here and falls through to the code.
      if (const auto* text = std::get_if<std::string>(&found->second)) return *text;
    }
  }
  return error.code;
}

void finish_release_step(std::vector<ProductionStep>& steps, const std::expected<void, AppErrorV1>& outcome) {
  if (outcome) {
    finish_running_step(steps, "succeeded", "");
  } else {
    // An error without a text detail shows its code on both sides of the dash.
    finish_running_step(steps, "failed",
                        fmt::format("{} \u2014 {}", outcome.error().code, error_detail_or_code(outcome.error())));
  }
}

std::expected<support::json::Value, AppErrorV1> read_release_state(WykProductionService& service,
                                                                   std::string_view run_id) {
  // The line is loaded before the record because its fingerprint and project root are needed
  // below; its load error is returned first.
  auto line = load_line(service, run_id);
  if (!line) return std::unexpected(line.error());
  auto record = load_release_record(service.data_root(), run_id);
  if (!record) return std::unexpected(record.error());
  support::json::Value state = support::json::Value::object();
  state["schemaVersion"] = "0.1";
  state["runId"] = std::string(run_id);
  if (record->turntable) {
    const Turntable& t = *record->turntable;
    // `current` compares the fingerprint kept with the bake to the line's present one. An outdated
    // turntable is still listed, with `current` false.
    state["turntable"] = {{"frames", t.frames},
                          {"size", t.size},
                          {"bakedAt", t.baked_at},
                          {"current", t.unity_fingerprint == line->unity_fingerprint}};
  } else {
    state["turntable"] = nullptr;
  }
  support::json::Value uploads = support::json::Value::array();
  // Uploads are stored oldest first, so walking backwards gives the newest first. Of 12 uploads,
  // numbers 12 down to 3 are listed.
  for (auto it = record->uploads.rbegin(); it != record->uploads.rend() && uploads.size() < LISTED_RELEASE_UPLOADS;
       ++it) {
    uploads.push_back(codec::encode(*it));
  }
  state["uploads"] = std::move(uploads);
  // Asked of the port on every call; it is not part of the stored record.
  state["editorOpen"] = service.port().is_project_open(line->project_root);
  return state;
}

}  // namespace qor::orchestrator
