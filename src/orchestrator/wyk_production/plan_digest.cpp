/*
 * Hashes what an assembly or a rollback depends on and builds the plan reply around the assembly
 * digest. Both digest functions fill a JSON object, which plan_digest_of writes as compact text
 * and hashes, so the order in which members are assigned is part of the digest. plan_line loads
 * the line, normalises and checks the selection and collects the fits, then uses that one
 * selection and those fits for both digest and reply. line_plan_digest does not normalise by
 * itself: a caller comparing digests must pass a selection that went through normalise_selection.
 */
#include "orchestrator/wyk_production/plan_digest.h"

#include <algorithm>

#include "orchestrator/wyk_production/errors.h"
#include "orchestrator/wyk_production/line_store.h"
#include "orchestrator/wyk_production/revisions/version_records.h"
#include "orchestrator/wyk_production/selection_rules.h"
#include "support/digest.h"
#include "support/text.h"

namespace qor::orchestrator {

namespace {

using support::json::Value;

// None becomes null, not a missing key, so an absent text and an empty one ("") hash differently.
Value text_or_null(const std::optional<std::string>& text) { return text ? Value(*text) : Value(); }

// Shared by the digest input and the reply. It leaves out the fit's objects, which
// line_plan_digest adds as a hash.
Value fit_entry(const AppliedFit& fit) {
  Value entry = Value::object();
  entry["sourceId"] = fit.source_id;
  entry["fitId"] = text_or_null(fit.fit_id);
  entry["name"] = text_or_null(fit.name);
  return entry;
}

// The static empty vector lets this return a reference in both cases; otherwise the reference
// points into `line` and lasts no longer than its adjustments.
const std::vector<RecipeFit>& recipe_fits_of(const ProductionRun& line) {
  static const std::vector<RecipeFit> none;
  return line.recipe_adjustments ? line.recipe_adjustments->fits : none;
}

std::string input_role(const ProductionRun& line, const AssemblySelection& selection, const PreparedSource& source) {
  // Source and path must match on the same candidate. The avatar test comes first, so a source
  // that supplies both the avatar prefab and an outfit is reported as "avatar".
  const bool avatar = std::ranges::any_of(line.prefabs, [&](const PrefabCandidate& p) {
    return p.source_id == source.source_id && p.path == selection.avatar_prefab;
  });
  if (avatar) return "avatar";
  const bool outfit = std::ranges::any_of(selection.outfits,
                                          [&](const OutfitSelection& o) { return o.source_id == source.source_id; });
  return outfit ? "outfit" : "import_only";
}

}  // namespace

std::string serialize_json_value_compact(const Value& value) { return support::json::write_compact(value); }

std::string sha256_digest_bytes(std::string_view bytes) {
  support::Hasher hasher;
  hasher.update(bytes);
  return hasher.finish_bytes();
}

std::string plan_digest_of(const Value& input) { return support::sha256_hex(serialize_json_value_compact(input)); }

AssemblySelection normalise_selection(AssemblySelection selection) {
  for (auto& outfit : selection.outfits) {
    if (support::is_blank(outfit.toggle_name)) outfit.toggle_name.clear();
  }
  return selection;
}

std::expected<std::string, AppErrorV1> line_plan_digest(const ProductionRun& line, const AssemblySelection& selection,
                                                        const std::vector<AppliedFit>& fits) {
  // Reordering, renaming or dropping a member below changes the digest of the same line, and a
  // digest handed out earlier no longer matches.
  Value input = Value::object();
  input["runId"] = line.run_id;
  input["revision"] = line.revision;
  input["editor"] = codec::encode(line.editor);
  input["projectRoot"] = line.project_root;
  input["sources"] = codec::encode(line.sources);
  input["prefabs"] = codec::encode(line.prefabs);
  input["projectFingerprint"] = line.project_fingerprint;
  input["unityFingerprint"] = line.unity_fingerprint;
  input["selection"] = codec::encode(selection);
  input["recipeId"] = text_or_null(line.recipe_id);
  input["recipeSourceHashes"] = codec::encode(line.recipe_source_hashes);
  input["packagePins"] = codec::encode(line.package_pins);
  input["recipeAdjustments"] = line.recipe_adjustments ? codec::encode(*line.recipe_adjustments) : Value();
  Value entries = Value::array();
  // Fits are hashed in the order given, so the same fits in another order give another digest.
  for (const auto& fit : fits) {
    Value entry = fit_entry(fit);
    // The objects enter as a hash of their encoded text: moving one object changes the digest
    // while the input stays short.
    entry["objectsSha256"] = support::sha256_hex(codec::encode_text(fit.objects));
    entries.push_back(std::move(entry));
  }
  input["fits"] = std::move(entries);
  return plan_digest_of(input);
}

std::expected<std::string, AppErrorV1> restore_point_digest(const ProductionRun& line,
                                                            std::string_view current_fingerprint) {
  Value input = Value::object();
  // Keeps a rollback digest apart from an assembly digest of the same line, whose input has no
  // such member.
  input["operation"] = "restore";
  input["runId"] = line.run_id;
  input["revision"] = line.revision;
  input["editor"] = codec::encode(line.editor);
  input["projectRoot"] = line.project_root;
  input["snapshotId"] = text_or_null(line.snapshot_id);
  input["snapshotSelection"] = line.snapshot_selection ? codec::encode(*line.snapshot_selection) : Value();
  input["currentFingerprint"] = std::string(current_fingerprint);
  return plan_digest_of(input);
}

std::expected<Value, AppErrorV1> plan_line(const WykProductionService& service, std::string_view run_id,
                                           const AssemblySelection& selection) {
  auto line = load_line(service, run_id);
  if (!line) return std::unexpected(line.error());
  if (requires_manual_face_tracking_replay(service, *line)) return std::unexpected(face_tracking_manual_replay_error());
  // Normalised before the check, the fits and the digest, so all of them see the same labels.
  const AssemblySelection normalised = normalise_selection(selection);
  if (auto checked = check_selection_against_line(*line, normalised); !checked) {
    return std::unexpected(checked.error());
  }
  const std::vector<AppliedFit> fits = service.collect_applied_fits(*line, normalised, recipe_fits_of(*line));
  auto digest = line_plan_digest(*line, normalised, fits);
  if (!digest) return std::unexpected(digest.error());

  Value reply = Value::object();
  reply["schemaVersion"] = "0.1";
  reply["runId"] = line->run_id;
  reply["planDigest"] = std::move(*digest);
  Value inputs = Value::array();
  // Lists the line's sources whether or not the selection uses them; unused ones get
  // "import_only".
  for (const auto& source : line->sources) {
    Value entry = Value::object();
    entry["sourceId"] = source.source_id;
    entry["name"] = source.item_name;
    entry["role"] = input_role(*line, normalised, source);
    inputs.push_back(std::move(entry));
  }
  reply["inputs"] = std::move(inputs);
  // Echoes the normalised form, not the received one; normalising it again changes nothing, so
  // sending it back leads to the same digest input.
  reply["selection"] = codec::encode(normalised);
  reply["editor"] = codec::encode(line->editor);
  reply["projectRoot"] = line->project_root;
  // Not a member of the digest input, so this flag alone does not change the digest.
  reply["rebuild"] = observed_avatar_differs(*line, normalised);
  reply["preserveOriginals"] = true;
  reply["officialSdkChecks"] = "not_run";
  if (line->recipe_adjustments) {
    Value adjustments = Value::object();
    // Only lighting and SDK fixes are shown here; the fits collected for this selection go under
    // "fits".
    adjustments["lighting"] = codec::encode(line->recipe_adjustments->lighting);
    adjustments["sdkFixes"] = codec::encode(line->recipe_adjustments->sdk_fixes);
    reply["adjustments"] = std::move(adjustments);
  } else {
    reply["adjustments"] = Value();
  }
  Value fit_entries = Value::array();
  for (const auto& fit : fits) fit_entries.push_back(fit_entry(fit));
  reply["fits"] = std::move(fit_entries);
  return reply;
}

}  // namespace qor::orchestrator
