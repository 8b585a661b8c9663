#include "orchestrator/wyk_production/revisions/version_records.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "orchestrator/wyk_production/errors.h"
#include "support/fs/beneath_root.h"

namespace qor::orchestrator {

namespace {

using support::json::member_of;

// Answers a pointer into the line's result, null when the facts or the key are missing. It must
// not be kept once the result is replaced.
const codec::Value* line_fact(const ProductionRun& line, std::string_view key) {
  const codec::Value* facts = member_of(line.result, "facts");
  return facts ? member_of(*facts, key) : nullptr;
}

// Keeps only what identifies a package later: its id, role, file name and hash. The hash lets a
// restore tell whether the library still holds the same package.
std::vector<RevisionSource> revision_sources(const std::vector<PreparedSource>& sources) {
  std::vector<RevisionSource> out;
  out.reserve(sources.size());
  for (const auto& s : sources) out.push_back({s.source_id, s.role, s.name, s.sha256});
  return out;
}

// `packageVersions` of the result when every value is a text, else empty.
std::map<std::string, std::string> result_package_versions(const ProductionRun& line) {
  std::map<std::string, std::string> versions;
  const codec::Value* found = member_of(line.result, "packageVersions");
  if (!found || !found->is_object()) return {};
  for (const auto& [key, value] : found->items()) {
    // One value that is no text discards the whole map, so a record never holds part of the
    // versions. {"com.a":"1.0.0","com.b":2} gives an empty map.
    if (!value.is_string()) return {};
    versions[key] = value.get<std::string>();
  }
  return versions;
}

}  // namespace

std::string new_revision_id(const ProductionRun& line, support::SystemTime now) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // A negative count is set to 0 before it can be cast, since casting it to unsigned would wrap to
  // a huge number.
  std::string id = "rev-" + std::to_string(nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos));
  const auto taken = [&](const std::string& candidate) {
    return std::ranges::any_of(line.revisions, [&](const ProductionRevision& r) { return r.id == candidate; });
  };
  while (taken(id)) id.push_back('_');
  return id;
}

std::string record_line_revision(const WykProductionService& service, ProductionRun& line, RevisionKind kind,
                                 bool edited_in_unity) {
  RevisionState state;
  state.face_tracking_manual = requires_manual_face_tracking_replay(service, line);
  state.choices = line.choices;
  state.sources = revision_sources(line.sources);
  state.selection = line.selection;
  state.lighting = service.read_line_material_lighting(line);
  state.sdk_fixes = line.sdk_fixes_applied;
  state.package_versions = result_package_versions(line);
  state.fits = line.applied_fits;

  ProductionRevision record;
  // The id is made while the new record is still outside the list, so it is compared with the
  // existing records only.
  record.id = new_revision_id(line, service.clocks().nanos->now());
  record.before = kind;
  record.taken_at = service.now_text_millis();
  // The summary reads the state, so it has to be built before the state is moved into the record
  // on the next line.
  record.summary = summarize_revision(line, state);
  record.state = std::move(state);
  record.edited_in_unity = edited_in_unity;

  // Copied out first because the record is moved into the list below, which leaves its own id
  // unspecified.
  std::string id = record.id;
  line.revisions.insert(line.revisions.begin(), std::move(record));
  // With the newest record in front, shrinking the list cuts off the oldest. With 50 records held,
  // the insert makes 51 and the last one goes.
  if (line.revisions.size() > MAX_LINE_REVISIONS) line.revisions.resize(MAX_LINE_REVISIONS);
  return id;
}

std::string prefab_display_name(const ProductionRun& line, std::string_view prefab_path) {
  for (const auto& prefab : line.prefabs) {
    if (prefab.path == prefab_path) return prefab.name;
  }
  // With no observed prefab of that path, the name is cut from the path:
  // "Assets/A/Body.prefab.prefab" loses its folders, then both suffixes, and gives "Body". The
  // suffix match is case-sensitive, so "Body.Prefab" stays whole.
  std::string_view name = prefab_path;
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  while (name.ends_with(".prefab")) name.remove_suffix(std::string_view(".prefab").size());
  return std::string(name);
}

RevisionSummary summarize_revision(const ProductionRun& line, const RevisionState& state) {
  RevisionSummary summary;
  if (state.selection) {
    const codec::Value* avatar_name = line_fact(line, "avatarName");
    // The type is checked before the text is read, so a number or an empty text in the facts leads
    // to the prefab name and not to a failure.
    if (avatar_name && avatar_name->is_string() && !avatar_name->get_ref<const std::string&>().empty()) {
      summary.avatar = avatar_name->get<std::string>();
    } else {
      summary.avatar = prefab_display_name(line, state.selection->avatar_prefab);
    }
    for (const auto& outfit : state.selection->outfits) {
      summary.outfits.push_back(prefab_display_name(line, outfit.prefab_path));
    }
  }
  // Item names come from the line because the recorded sources carry only the package file name.
  for (const auto& source : line.sources) summary.sources.push_back(source.item_name);
  summary.lighting_materials = static_cast<std::uint32_t>(state.lighting.size());
  summary.sdk_fixes = state.sdk_fixes;
  return summary;
}

// Only what the old snapshot kept can be filled in. Lighting, SDK fixes, package versions and fits
// stay empty, even when the line has such values today, because they would describe the present
// and not the snapshot.
ProductionRevision legacy_revision_record(const ProductionRun& line) {
  RevisionState state;
  if (line.snapshot_sources) {
    state.choices = line.snapshot_sources->choices;
    state.sources = revision_sources(line.snapshot_sources->sources);
  }
  state.selection = line.snapshot_selection;

  ProductionRevision record;
  record.id = "rev-legacy-" + line.snapshot_id.value_or("");
  record.before = RevisionKind::assembly;
  record.taken_at = line.created_at;
  record.summary = summarize_revision(line, state);
  record.state = std::move(state);
  record.edited_in_unity = false;
  return record;
}

bool requires_manual_face_tracking_replay(const WykProductionService& service, const ProductionRun& line) {
  if (const codec::Value* face_tracking = line_fact(line, "faceTracking")) {
    const codec::Value* manual = member_of(*face_tracking, "manualReplayRequired");
    // Only a JSON boolean true settles the question here. The text "true", false or a missing
    // member goes on to the marker file.
    if (manual && manual->is_boolean() && manual->get<bool>()) return true;
  }
  // A line without a project folder has no marker to look for.
  if (line.project_root.empty()) return false;
  // Anything at the marker's name counts; a link on the way (at `projects`,
  // the project or `ProjectSettings`) is no marker.
  auto project = service.open_line_project(line);
  if (!project) return false;
  auto marker = project->status("ProjectSettings/QOR.FaceTracking.json");
  return marker && marker->has_value();
}

AppErrorV1 face_tracking_manual_replay_error() {
  return production_error(
      "face_tracking_manual_replay",
      "This line contains an opaque creator patch. Recipe saving, assembly, material replacement and version "
      "replay cannot reproduce it. Use the retained full restore point or prepare a separate line from original "
      "materials and reapply the patch.");
}

}  // namespace qor::orchestrator
