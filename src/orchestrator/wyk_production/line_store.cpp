/*
 * Loads, saves and lists the line documents, and answers questions derived from them. Every read
 * of a line goes through load_line, which checks the id, the parsed content and the document's
 * binding to its project folder; every save goes through write_store_document. Usual step
 * durations are rebuilt from loaded lines and cached in the service, where save_line drops them.
 * The fingerprint comparison keeps a second memory there, of older fingerprints already matched.
 * Both are reached through their own lock.
 */
#include "orchestrator/wyk_production/line_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "orchestrator/io_error.h"
#include "orchestrator/wyk_production/errors.h"
#include "orchestrator/wyk_production/revisions/version_records.h"
#include "support/fs/beneath_root.h"
#include "support/time.h"
#include "support/fs/untrusted_file.h"
#include "support/utf8.h"

namespace qor::orchestrator {

namespace {

namespace fs = std::filesystem;

// Line documents are ours, but a link, a FIFO or a runaway file in `runs`
// must neither be followed nor hang or exhaust a listing.
constexpr std::size_t MAX_LINE_DOCUMENT_BYTES = 64u << 20;

AppErrorV1 run_invalid_error() { return production_error("run_invalid", "Invalid production run identity."); }

// Takes the error number as a value instead of reading errno, so calls made in between cannot
// change what is reported.
AppErrorV1 store_io_error(const char* operation, const fs::path& path, int error_number) {
  return production_store_failed_io(io_error_from_errno(operation, path, error_number));
}

// The components of a "/"-separated path text, without empty and "."
// components; whether it starts at the root.
std::pair<bool, std::vector<std::string_view>> path_components(std::string_view text) {
  // The parts are views into `text`, so they must not outlive it.
  std::vector<std::string_view> parts;
  const bool rooted = text.starts_with('/');
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    // Stepping past the separator also ends the loop: at the last part `end` is the text size, so
    // `start` becomes size + 1. "a//b/" gives "a", "", "b" and "", of which "a" and "b" are kept.
    // A ".." is kept as an ordinary component and not resolved.
    start = end + 1;
  }
  return {rooted, std::move(parts)};
}

// The data folder's "runs" folder, opened below the data folder without
// following a link.
std::expected<support::BeneathDir, support::BeneathError> open_runs_folder(const WykProductionService& service) {
  auto data = service.open_data_folder();
  if (!data) return std::unexpected(std::move(data.error()));
  return data->open_folder("runs");
}

// The stems of the `*.json` entries of `runs` with valid text names.
std::expected<std::vector<std::string>, AppErrorV1> json_stems(const WykProductionService& service) {
  const fs::path runs = service.data_folder() / "runs";
  auto folder = open_runs_folder(service);
  // A missing folder is an error here. Callers that want it to mean "no lines" handle that
  // themselves.
  if (!folder) return std::unexpected(store_io_error("read folder", runs, folder.error().error_number));
  auto entries = folder->list();
  if (!entries) return std::unexpected(store_io_error("read folder", runs, entries.error().error_number));
  std::vector<std::string> stems;
  for (const support::BeneathEntry& entry : *entries) {
    const fs::path name(entry.name);
    const std::string extension = name.extension().string();
    const std::string stem = name.stem().string();
    // A pending file such as "r1.pending" is passed over by its extension, and so is an entry
    // named just ".json", which counts as a name without extension. The stem is not checked as a
    // run id; load_line does that.
    if (extension == ".json" && support::is_valid_utf8(stem)) stems.push_back(stem);
  }
  return stems;
}

// The cache key: every `*.json` entry of `runs` with its size and time
// (a link's own, never its target's), unreadable entries skipped, an
// unlistable folder empty; sorted by name.
std::vector<RunFileStamp> run_file_listing(const WykProductionService& service) {
  std::vector<RunFileStamp> listing;
  auto folder = open_runs_folder(service);
  if (!folder) return listing;
  auto entries = folder->list();
  if (!entries) return listing;
  for (const support::BeneathEntry& entry : *entries) {
    const fs::path name(entry.name);
    if (name.extension() != ".json" || !support::is_valid_utf8(name.extension().string())) continue;
    auto st = folder->entry_status(entry.name);
    // An entry can vanish between the listing and this call, so a failed status skips it rather
    // than ending the listing.
    if (!st) continue;
    listing.push_back({entry.name, static_cast<std::uintmax_t>(st->st_size), static_cast<std::int64_t>(st->st_mtim.tv_sec),
                       static_cast<std::int64_t>(st->st_mtim.tv_nsec)});
  }
  // Folder order is not fixed. Without sorting, two listings of the same files could compare
  // unequal and force a needless recompute.
  std::ranges::sort(listing, {}, &RunFileStamp::name);
  return listing;
}

// Median of `samples` (sorted here) in whole seconds, rounded half up.
std::uint64_t usual_seconds(std::vector<std::uint64_t>& samples) {
  std::ranges::sort(samples);
  const std::size_t n = samples.size();
  const std::uint64_t median = n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
  return (median + 500) / 1000;
}

std::map<std::string, std::uint64_t> recompute_durations(const WykProductionService& service) {
  std::vector<std::string> stems = json_stems(service).value_or(std::vector<std::string>{});
  // Newest means greatest id by bytes. The cut to LISTED_LINES happens before loading, so an
  // unreadable line still uses up one of the 30 places.
  std::ranges::sort(stems, std::greater<>());
  if (stems.size() > LISTED_LINES) stems.resize(LISTED_LINES);
  std::map<std::string, std::vector<std::uint64_t>> samples;
  for (const auto& stem : stems) {
    const auto line = load_line(service, stem);
    if (!line) continue;
    for (const auto& step : line->steps) {
      if (step.state != "succeeded" || !step.started_at || !step.ended_at) continue;
      const auto start = support::parse_utc_timestamp_millis(*step.started_at);
      const auto end = support::parse_utc_timestamp_millis(*step.ended_at);
      // A step whose end lies before its start, as after a clock correction, is dropped; its
      // negative difference would turn into a huge unsigned sample.
      if (!start || !end || *end < *start) continue;
      samples[step.key].push_back(static_cast<std::uint64_t>(*end - *start));
    }
  }
  std::map<std::string, std::uint64_t> durations;
  for (auto& [key, values] : samples) durations[key] = usual_seconds(values);
  return durations;
}

}  // namespace

std::expected<void, AppErrorV1> write_store_document(const support::RootName& data_folder,
                                                     std::string_view relative, std::string_view bytes) {
  auto data = support::open_or_make_root(data_folder);
  if (!data) return std::unexpected(store_io_error("create folder", data_folder.path(), data.error().error_number));
  // The data folder is one others can write too: whatever stands at the
  // pending name is removed as a name and the file made afresh.
  support::BeneathWriteOptions how;
  const fs::path document(std::string{relative});
  // Only the file name is used: "runs/r1.json" gives "r1.pending". The name is the same for each
  // write of a document, which is one reason why changes to a line must not overlap.
  how.temporary_name = document.filename().replace_extension("pending").string();
  how.remove_leftover = true;
  const std::string folder = document.parent_path().generic_string();
  // A document directly in the data folder has no parent part, so there is nothing to make.
  if (!folder.empty()) {
    if (auto made = data->make_folders(folder); !made)
      return std::unexpected(production_store_failed_io(io_error_from(made.error())));
  }
  if (auto written = data->write_file(relative, bytes, how); !written)
    return std::unexpected(production_store_failed_io(io_error_from(written.error())));
  return {};
}

// Spelled-out ASCII ranges keep the answer independent of the locale. With "/" and "." excluded,
// an id can neither add a path segment nor form "..".
bool is_valid_run_id(std::string_view run_id) {
  return !run_id.empty() && run_id.size() <= MAX_RUN_ID_CHARS && std::ranges::all_of(run_id, [](char c) {
           return c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
         });
}

bool same_path_text(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Compares the rooted flag together with the parts: "/d//projects/./r1/" equals
  // "/d/projects/r1", but "d/projects/r1" does not.
  return path_components(a) == path_components(b);
}

AppErrorV1 run_not_found_error() {
  return production_error("run_not_found",
                          "There is no production line with this ID. List the current lines and use one of their IDs.");
}

std::expected<fs::path, AppErrorV1> line_record_path(const WykProductionService& service, std::string_view run_id) {
  if (!is_valid_run_id(run_id)) return std::unexpected(run_invalid_error());
  return service.data_folder() / "runs" / (std::string(run_id) + ".json");
}

std::expected<ProductionRun, AppErrorV1> load_line(const WykProductionService& service, std::string_view run_id) {
  // Called for its id check; the path itself is not used. The check must come before the id is
  // joined into the relative name below.
  auto path = line_record_path(service, run_id);
  if (!path) return std::unexpected(path.error());
  // Read below the data folder: a link on the way is refused, never followed.
  auto data = service.open_data_folder();
  // Without a data folder no line can have been stored, so this counts as an unknown line and not
  // as a read failure.
  if (!data && (data.error().error_number == ENOENT || data.error().error_number == ENOTDIR))
    return std::unexpected(run_not_found_error());
  if (!data) return std::unexpected(production_error("store_failed", data.error().message));
  auto bytes = support::read_untrusted_beneath(*data, "runs/" + std::string(run_id) + ".json", MAX_LINE_DOCUMENT_BYTES);
  if (!bytes) {
    if (bytes.error().kind == support::UntrustedReadError::Kind::not_found) {
      return std::unexpected(run_not_found_error());
    }
    return std::unexpected(production_error("store_failed", bytes.error().message));
  }
  auto line = parse_production_run(*bytes);
  if (!line) return std::unexpected(production_store_failed_json(line.error()));
  const fs::path expected_root = service.data_folder() / "projects" / std::string(run_id);
  // Catches a document that stands under the wrong name or data folder. If r1.json were copied to
  // r2.json, its content would still say r1 and loading r2 would fail. Later operations work in
  // project_root, so it must be this line's own folder.
  if (line->run_id != run_id || !same_path_text(line->project_root, expected_root.string())) {
    return std::unexpected(production_error("run_invalid", "Run project binding changed."));
  }
  // Adds the record only when there is a snapshot and no revisions yet, so loading a converted
  // line after a save does not add a second one.
  if (line->revisions.empty() && line->snapshot_id) line->revisions.push_back(legacy_revision_record(*line));
  return std::move(*line);
}

std::expected<void, AppErrorV1> save_line(WykProductionService& service, const ProductionRun& line) {
  auto path = line_record_path(service, line.run_id);
  if (!path) return std::unexpected(path.error());
  auto written = write_store_document(service.data_root(), "runs/" + line.run_id + ".json",
                                      serialize_production_run_pretty(line));
  // Once renamed the document has changed, even when its folder entry could
  // not be flushed afterwards; the durations are recomputed either way.
  service.durations.lock()->reset();
  return written;
}

std::expected<std::vector<ProductionRun>, AppErrorV1> list_line_records(const WykProductionService& service) {
  // Any failure to open `runs` at this point gives an empty list. A failure in json_stems
  // afterwards is returned as an error.
  if (auto runs = open_runs_folder(service); !runs) return std::vector<ProductionRun>{};
  auto stems = json_stems(service);
  if (!stems) return std::unexpected(stems.error());
  std::vector<ProductionRun> lines;
  for (const auto& stem : *stems) {
    auto line = load_line(service, stem);
    if (!line) return std::unexpected(line.error());
    lines.push_back(std::move(*line));
  }
  std::ranges::sort(lines, std::greater<>(), &ProductionRun::run_id);
  // Trimmed only after all documents were loaded, so a damaged line fails the listing even when it
  // is too old to appear in it.
  if (lines.size() > LISTED_LINES) lines.resize(LISTED_LINES);
  return lines;
}

std::map<std::string, std::uint64_t> compute_usual_step_durations(WykProductionService& service) {
  // The listing is taken before the documents are read. If a file changes during the recompute,
  // the cache holds the older stamp and the next call recomputes; the other order could store old
  // durations under a new stamp.
  std::vector<RunFileStamp> listing = run_file_listing(service);
  // The lock is held through the recompute, so parallel callers wait for one result instead of
  // each reading the documents. Nothing called from here may take the same lock, which rules out
  // save_line.
  auto cache = service.durations.lock();
  if (*cache && (*cache)->listing == listing) return (*cache)->durations;
  auto durations = recompute_durations(service);
  *cache = UsualDurationCache{std::move(listing), durations};
  return durations;
}

std::expected<std::pair<bool, std::string>, AppErrorV1> compare_project_fingerprint(
    const WykProductionService& service, const ProductionRun& line) {
  auto current = service.port().project_fingerprint(line.project_root);
  if (!current) return std::unexpected(current.error());
  if (*current == line.project_fingerprint) return std::pair{true, std::move(*current)};
  if (line.project_fingerprint.size() >= 7 && line.project_fingerprint.starts_with("sha256:")) {
    // Pairs the recorded value with the project's present one. When the project changes, the
    // present value differs, the remembered pair no longer matches and the older form is computed
    // again.
    const OlderFingerprintMatch known{line.project_fingerprint, *current};
    {
      // The inner block releases the lock before the older fingerprint is computed, so other lines
      // are not held up by that full read.
      auto matches = service.older_fingerprints.lock();
      const auto found = matches->find(line.project_root);
      if (found != matches->end() && found->second == known) return std::pair{true, std::move(*current)};
    }
    auto older = service.port().project_fingerprint_v1(line.project_root);
    if (!older) return std::unexpected(older.error());
    const bool unchanged = *older == line.project_fingerprint;
    // Only a match is remembered. A mismatch is worked out afresh on each call, so a project put
    // back to its recorded state is recognised.
    if (unchanged) service.older_fingerprints.lock()->insert_or_assign(line.project_root, known);
    return std::pair{unchanged, std::move(*current)};
  }
  // Reached when the recorded value is not in the older form, so differing from the current one
  // already means the project changed.
  return std::pair{false, std::move(*current)};
}

std::expected<void, AppErrorV1> ensure_project_unchanged(const WykProductionService& service, ProductionRun& line) {
  auto compared = compare_project_fingerprint(service, line);
  if (!compared) return std::unexpected(compared.error());
  if (!compared->first) {
    return std::unexpected(production_error("project_drift", "The project changed. Reinspect it before assembly."));
  }
  // Replaces an older fingerprint with the current form, so the next comparison on this line ends
  // at the first equality test. After drift the line keeps its recorded value.
  line.project_fingerprint = std::move(compared->second);
  return {};
}

std::expected<void, AppErrorV1> ensure_line_project_closed(const WykProductionService& service,
                                                           std::string_view run_id) {
  auto line = load_line(service, run_id);
  if (!line) return std::unexpected(line.error());
  // The root comes from the loaded document, whose binding to the run id load_line has checked.
  // The answer holds only for the moment of the call, so ask right before the work that needs the
  // project closed.
  if (service.port().is_project_open(line->project_root)) {
    return std::unexpected(
        production_error("project_open", "Unity has this line's project open. Close that Unity window, then try again."));
  }
  return {};
}

std::vector<ProductionEditor> list_available_editors(const WykProductionService& service) {
  return service.port().list_production_editors();
}

std::expected<std::vector<ProductionSource>, AppErrorV1> list_available_sources(const WykProductionService& service) {
  return service.port().list_local_inputs();
}

}  // namespace qor::orchestrator
