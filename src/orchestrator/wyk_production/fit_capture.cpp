/*
 * Saves the adjustments reported for a garment as a stored fit, then brings the project's
 * documents and the line into step with it. choose_reported_fit_changes() picks between the report
 * in the work project and the list kept on the line. read_fit_changes() hands that choice out, and
 * save_fit() makes it afresh and compares digests, so a request based on older adjustments is
 * refused. The saved objects are the garment's baseline with the changes applied, and they become
 * its new baseline. Writes go in a fixed order: stored fit, baseline, report, line.
 */
#include "orchestrator/wyk_production/fit_capture.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "orchestrator/io_error.h"
#include "orchestrator/wyk_production/errors.h"
#include "orchestrator/wyk_production/fit_store.h"
#include "orchestrator/wyk_production/line_store.h"
#include "orchestrator/wyk_production/plan_digest.h"
#include "support/fs/beneath_root.h"
#include "support/digest.h"
#include "support/codec/codec.h"
#include "support/time.h"
#include "support/fs/untrusted_file.h"

namespace qor::orchestrator {

namespace {

namespace fs = std::filesystem;

// The editor package's documents are small; anything near this is not one.
constexpr std::size_t MAX_FIT_FILE_BYTES = 64u * 1024 * 1024;

// A report that can't be read and one that can't be parsed both give nullopt. Callers treat either
// as having no report, not as a failure.
std::optional<FitChangesFile> read_fit_report(const support::BeneathDir& project) {
  auto bytes = support::read_untrusted_beneath(project, FIT_CHANGES_FILE, MAX_FIT_FILE_BYTES);
  if (!bytes) return std::nullopt;
  auto report = read_fit_changes_file(*bytes);
  if (!report) return std::nullopt;
  return std::move(*report);
}

std::unexpected<AppErrorV1> fit_store_failed(const support::BeneathError& error) {
  return std::unexpected(production_error("store_failed", os_error_text(error.error_number)));
}

// Replaces `relative` below the project root by a fresh file and a rename,
// making its folders on the way; nothing below the root is followed, so a
// linked `.qor` or `.qor/bridge` fails (ELOOP) instead of being written
// through.
std::expected<void, AppErrorV1> write_fit_document(const support::BeneathDir& project, std::string_view relative,
                                                   const std::string& text) {
  // Takes all before the last slash: "a/b/c.json" gives "a/b". The path must contain a slash,
  // since without one the whole name would be taken for the folder.
  const std::string_view folder = relative.substr(0, relative.rfind('/'));
  if (auto made = project.make_folders(folder); !made) return fit_store_failed(made.error());
  if (auto written = project.write_file(relative, text); !written) return fit_store_failed(written.error());
  return {};
}

}  // namespace

// The report wins only if it belongs to this run and is strictly newer than the line's last
// observation; in doubt the line's own list stands. A newer report with an empty list wins as
// well, and so clears the adjustments.
std::vector<GarmentFitChanges> choose_reported_fit_changes(const support::RootName& data_folder,
                                                           const ProductionRun& line) {
  // The work project below the data folder: a link at `projects`, at the
  // project or at `.qor` on the way leaves no report to read.
  auto project = open_work_project(data_folder, line.project_root);
  if (!project) return line.fit_changes;
  const auto report = read_fit_report(*project);
  if (!report || report->run_id != line.run_id) return line.fit_changes;
  // Both times are brought to one form before they are compared, so a difference in spelling does
  // not decide the order. A report whose time can't be read is passed over.
  const auto written = support::normalize_utc_timestamp(report->written_at);
  if (!written) return line.fit_changes;
  // A line that was never observed has nothing to compare with, so a dated report of its run is
  // enough.
  if (!line.observed_at) return report->fit_changes;
  const auto observed = support::normalize_utc_timestamp(*line.observed_at);
  // Equal times keep the line's list: observed at 10:00:00, a report of 10:00:00 loses and one of
  // 10:00:01 wins.
  if (!observed || !(*written > *observed)) return line.fit_changes;
  return report->fit_changes;
}

// The run and source ids are part of the text, so equal changes on two garments still give
// different digests. Altering a key, the binding or the encoding changes the digests, and
// save_fit() then answers plan_drift to callers holding earlier ones.
std::string fit_changes_digest_input(std::string_view run_id, std::string_view source_id,
                                     const GarmentFitChanges& changes) {
  support::json::Value input = support::json::Value::object();
  input["binding"] = "qor.wyk-fit-changes.v1";
  input["missing"] = codec::encode(changes.missing);
  input["moved"] = codec::encode(changes.moved);
  input["runId"] = std::string(run_id);
  input["sourceId"] = std::string(source_id);
  return serialize_json_value_compact(input);
}

// save_fit() compares this as plain text, so a digest in another letter case does not match.
std::string compute_fit_changes_digest(std::string_view run_id, std::string_view source_id,
                                       const GarmentFitChanges& changes) {
  return support::sha256_hex(fit_changes_digest_input(run_id, source_id, changes));
}

std::optional<FitBaseline> read_project_fit_baseline(const support::BeneathDir& project) {
  auto bytes = support::read_untrusted_beneath(project, FIT_BASELINE_FILE, MAX_FIT_FILE_BYTES);
  if (!bytes) return std::nullopt;
  return parse_fit_baseline(*bytes);
}

// Keeps the baseline's order and adds nothing to it. With baseline A, B, C, missing B and moved C
// and D, the result is A and the moved C; D is ignored because the baseline lacks it. Applying the
// same changes to the result gives the same list again, which makes a repeated save harmless.
std::vector<FitObject> compose_fit_objects(const BaselineGarment& garment, const GarmentFitChanges& changes) {
  std::vector<FitObject> objects;
  for (const FitObject& object : garment.objects) {
    // Missing is checked first, so a path listed as both missing and moved is dropped.
    if (std::find(changes.missing.begin(), changes.missing.end(), object.path) != changes.missing.end()) continue;
    const auto moved = std::find_if(changes.moved.begin(), changes.moved.end(),
                                    [&](const FitObject& m) { return m.path == object.path; });
    objects.push_back(moved == changes.moved.end() ? object : *moved);
  }
  return objects;
}

std::expected<void, AppErrorV1> write_fit_baseline_file(const support::BeneathDir& project,
                                                        const FitBaseline& baseline) {
  return write_fit_document(project, FIT_BASELINE_FILE, write_fit_baseline(baseline));
}

// Replaces the report as a whole, so the caller has to pass the garments that should stay in it
// too.
std::expected<void, AppErrorV1> write_fit_changes_report(const support::BeneathDir& project,
                                                         const FitChangesFile& report) {
  return write_fit_document(project, FIT_CHANGES_FILE, write_fit_changes_file(report));
}

// Changes `line` in memory only; the caller has to save it. The baseline is taken by value because
// it is edited before being written.
std::expected<void, AppErrorV1> settle_saved_garment(const support::BeneathDir& project, ProductionRun& line,
                                                     FitBaseline baseline, std::string_view source_id,
                                                     const std::vector<FitObject>& objects) {
  const auto garment = std::find_if(baseline.garments.begin(), baseline.garments.end(),
                                    [&](const BaselineGarment& g) { return g.source_id == source_id; });
  if (garment != baseline.garments.end()) garment->objects = objects;
  // Written before the change lists are trimmed: if this fails, the line and the report still show
  // the garment as adjusted and the save can be repeated.
  if (auto written = write_fit_baseline_file(project, baseline); !written) return written;
  std::erase_if(line.fit_changes, [&](const GarmentFitChanges& c) { return c.source_id == source_id; });
  auto report = read_fit_report(project);
  if (!report) return {};
  // Only this garment's entry goes. The run id and time stay as read, so the report keeps its
  // standing against the line's observation for the other garments.
  std::erase_if(report->fit_changes, [&](const GarmentFitChanges& c) { return c.source_id == source_id; });
  // With garments a and b in the report, settling a rewrites it with b alone, and settling b
  // afterwards removes it.
  if (!report->fit_changes.empty()) return write_fit_changes_report(project, *report);
  // Removed as a name below the root: a link on the way is refused, and one
  // in the report's place goes, never what it points at.
  if (auto removed = project.remove_entry(FIT_CHANGES_FILE); !removed) return fit_store_failed(removed.error());
  return {};
}

ReportedFitChanges read_fit_changes(const support::RootName& data_folder, const ProductionRun& line) {
  return ReportedFitChanges{choose_reported_fit_changes(data_folder, line), stored_fit_refs(data_folder, line)};
}

// Every check comes before the first write, so a refused request leaves the stored fits, the
// project and the line as they were.
std::expected<StoredFit, AppErrorV1> save_fit(WykProductionService& service, std::string_view run_id,
                                              std::string_view source_id, std::string_view name,
                                              std::string_view changes_digest) {
  if (!is_valid_fit_name(name)) {
    return std::unexpected(production_error("fit_invalid", "A fit name is a single line of 1-80 characters."));
  }
  auto loaded = load_line(service, run_id);
  if (!loaded) return std::unexpected(loaded.error());
  ProductionRun line = std::move(*loaded);
  // Chosen again from the current state, because the report may have been rewritten since the
  // caller read it.
  const std::vector<GarmentFitChanges> reported = choose_reported_fit_changes(service.data_root(), line);
  const auto changes = std::find_if(reported.begin(), reported.end(),
                                    [&](const GarmentFitChanges& c) { return c.source_id == source_id; });
  if (changes == reported.end()) {
    return std::unexpected(production_error("fit_changes_missing",
                                            "This garment reports no adjustments to save. Check the line again."));
  }
  if (compute_fit_changes_digest(line.run_id, source_id, *changes) != changes_digest) {
    return std::unexpected(production_error("plan_drift", "The reported adjustments changed. Review them again."));
  }
  // True only if the line has a selection, which is what allows *line.selection to be dereferenced
  // further down.
  const bool selected =
      line.selection && std::any_of(line.selection->outfits.begin(), line.selection->outfits.end(),
                                    [&](const OutfitSelection& o) { return o.source_id == source_id; });
  if (!selected) {
    return std::unexpected(
        production_error("fit_changes_missing", "This garment is not part of the line's current selection."));
  }
  const auto ids = resolve_fit_identities(line, *line.selection, source_id);
  if (!ids) {
    return std::unexpected(
        production_error("fit_changes_missing", "This garment's identity is not fully observed. Reinspect the line."));
  }
  // The work project below the data folder: a link at `projects`, at the
  // project or at `.qor` is refused, and nothing is read or written through it.
  auto project = service.open_line_project(line);
  // A project folder that doesn't exist falls through to the missing-baseline answer, which tells
  // the user to assemble; other errors count as storage failures. Past the baseline check,
  // `project` is known to be open.
  if (!project && project.error().error_number != ENOENT) return fit_store_failed(project.error());
  auto baseline = project ? read_project_fit_baseline(*project) : std::nullopt;
  if (!baseline) {
    return std::unexpected(production_error(
        "fit_baseline_missing", "The assembly baseline is missing. Assemble the line again, then save the fit."));
  }
  const auto garment = std::find_if(baseline->garments.begin(), baseline->garments.end(),
                                    [&](const BaselineGarment& g) { return g.source_id == source_id; });
  if (garment == baseline->garments.end()) {
    return std::unexpected(production_error(
        "fit_baseline_missing",
        "The assembly baseline does not cover this garment. Assemble the line again, then save the fit."));
  }
  std::vector<FitObject> objects = compose_fit_objects(*garment, *changes);
  // Measured after missing objects are dropped, and the limit itself is allowed: 2050 baseline
  // objects with 2 missing leave 2048 and pass.
  if (objects.size() > MAX_FIT_OBJECTS) {
    return std::unexpected(production_error("fit_too_large", "A fit carries at most 2048 objects."));
  }
  const support::SystemTime now = service.clocks().wall->now();
  const std::string stamp = support::format_utc_timestamp_millis(now);
  StoredFit fit;
  // A garment and avatar pair that already has a fit is updated in place, keeping its id and
  // creation time. The limit on stored fits therefore applies only to new ones: with 499 stored
  // another is accepted, with 500 it is refused.
  if (auto existing = find_stored_fit(service.data_root(), ids->first, ids->second)) {
    fit = std::move(*existing);
  } else {
    if (count_stored_fits(service.data_root()) >= MAX_STORED_FITS) {
      return std::unexpected(
          production_error("fit_limit", "At most 500 fits are kept. Delete one before saving another."));
    }
    fit.schema_version = "0.1";
    fit.fit_id = new_fit_id(service.data_root(), service.clocks().nanos->now());
    fit.created_at = stamp;
    fit.garment = ids->first;
    fit.avatar = ids->second;
  }
  fit.name = std::string(name);
  fit.updated_at = stamp;
  // Copied, not moved, because settling needs the same list for the new baseline.
  fit.objects = objects;
  if (auto written = write_stored_fit(service.data_root(), fit); !written) return std::unexpected(written.error());
  // `garment` points into the baseline that is moved away here, so it must not be used from this
  // point on. If settling fails, the fit is already stored; a repeated save finds it by the same
  // identities and overwrites it instead of adding a second.
  if (auto settled = settle_saved_garment(*project, line, std::move(*baseline), source_id, objects); !settled) {
    return std::unexpected(settled.error());
  }
  // Makes the trimmed change list last; without this the stored line would still carry the
  // adjustments just saved.
  if (auto saved = save_line(service, line); !saved) return std::unexpected(saved.error());
  return fit;
}

}  // namespace qor::orchestrator
