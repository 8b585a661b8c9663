/*
 * Works out which outfit materials should take over the avatar's brightness limits and ties the
 * proposal to a digest. Material uses come from the run's stored result, the carried limits from
 * the files; compose_lighting_plan combines them without touching the disk. build_lighting_plan
 * guards this path by checking the run's phase and the project fingerprint before it opens a
 * material. plan_lighting turns the outcome into a reply, while read_line_material_lighting uses
 * the same readers but answers with an empty list on failure.
 */
#include "orchestrator/wyk_production/lighting_plan.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "orchestrator/wyk_production/errors.h"
#include "orchestrator/wyk_production/lighting_files.h"
#include "orchestrator/wyk_production/line_store.h"
#include "orchestrator/wyk_production/plan_digest.h"
#include "support/codec/codec.h"

namespace qor::orchestrator {

namespace {

using support::json::Value;

AppErrorV1 malformed_material_use_error() {
  return production_error("result_invalid", "Material use facts are malformed.");
}

// Judges only the part after the last slash, or the whole name when there is none, ignoring ASCII
// case. "Root/Body" and "BODY" match; "Body_1" fails on its length.
bool is_body_renderer(std::string_view renderer) {
  const std::size_t slash = renderer.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? renderer : renderer.substr(slash + 1);
  if (last.size() != 4) return false;
  constexpr std::string_view body = "body";
  for (std::size_t i = 0; i < 4; ++i) {
    const char c = last[i] >= 'A' && last[i] <= 'Z' ? static_cast<char>(last[i] - 'A' + 'a') : last[i];
    if (c != body[i]) return false;
  }
  return true;
}

// Orders by the texts, minimum first, not by number. As the order of the vote map it makes "1" and
// "1.0" separate candidates.
bool limits_less(const LightingLimits& a, const LightingLimits& b) {
  return std::tie(a.min, a.max) < std::tie(b.min, b.max);
}

// The reference limits, or the reason there is none.
void choose_lighting_reference(const std::vector<MaterialUse>& uses,
                               const std::map<std::string, LightingLimits>& avatar, LightingPlan& plan) {
  // Collects the distinct limits on the avatar's body renderers. Materials absent from `avatar`,
  // such as those that are not lilToon, have no say.
  std::vector<LightingLimits> body;
  for (const MaterialUse& use : uses) {
    if (use.owner != "avatar" || !is_body_renderer(use.renderer)) continue;
    const auto found = avatar.find(use.material);
    if (found == avatar.end()) continue;
    if (std::find(body.begin(), body.end(), found->second) == body.end()) body.push_back(found->second);
  }
  // One agreed body pair wins outright, even if more of the avatar's other materials hold
  // different limits.
  if (body.size() == 1) {
    plan.reference = body.front();
    return;
  }
  // Disagreeing body materials end the choice here; the vote below is not used to settle them.
  if (body.size() > 1) {
    plan.reference_reason = "tie";
    return;
  }
  if (avatar.empty()) {
    plan.reference_reason = "no_avatar_liltoon";
    return;
  }
  std::map<LightingLimits, std::size_t, decltype(&limits_less)> votes(&limits_less);
  // `avatar` holds each material once, so a material used by several renderers still casts a
  // single vote.
  for (const auto& [material, limits] : avatar) ++votes[limits];
  std::size_t best = 0;
  std::size_t best_count = 0;
  // Points at a key inside `votes`, which stays valid because the map is not changed after
  // counting.
  const LightingLimits* winner = nullptr;
  for (const auto& [limits, count] : votes) {
    // A new maximum resets best_count, so it tells how many pairs share the highest count. Counts
    // of 1, 3, 3 give best 3 and best_count 2, a tie; counts of 2, 1 give best_count 1 and a
    // winner.
    if (count > best) {
      best = count;
      best_count = 1;
      winner = &limits;
    } else if (count == best) {
      ++best_count;
    }
  }
  if (best_count == 1 && winner != nullptr) {
    plan.reference = *winner;
  } else {
    plan.reference_reason = "tie";
  }
}

}  // namespace

// Separates absent facts from broken ones: without a materialUse entry the caller is told to
// reinspect, while a wrong shape is result_invalid. One bad element rejects the whole list, so no
// partial list is returned.
std::expected<std::vector<MaterialUse>, AppErrorV1> read_material_use_facts(const ProductionRun& line) {
  const Value& result = line.result;
  const Value* facts = nullptr;
  if (result.is_object()) {
    const auto found = result.find("facts");
    if (found != result.end() && found->is_object()) facts = &*found;
  }
  if (facts == nullptr || !facts->contains("materialUse")) {
    return std::unexpected(production_error(
        "inspect_required", "This run's check has no material use facts. Reinspect the work project."));
  }
  const Value& list = facts->at("materialUse");
  // The size is checked before reserve, so an oversized list causes no allocation here.
  if (!list.is_array() || list.size() > MAX_MATERIAL_USES) return std::unexpected(malformed_material_use_error());
  std::vector<MaterialUse> uses;
  uses.reserve(list.size());
  for (const Value& element : list) {
    if (!element.is_object()) return std::unexpected(malformed_material_use_error());
    const auto owner = element.find("owner");
    const auto renderer = element.find("renderer");
    const auto material = element.find("material");
    // The owner must not be empty, but the renderer may be. Checking the path here means later
    // steps receive material names that already passed is_valid_material_path.
    if (owner == element.end() || !owner->is_string() || owner->get_ref<const std::string&>().empty() ||
        renderer == element.end() || !renderer->is_string() || material == element.end() ||
        !material->is_string() || !is_valid_material_path(material->get_ref<const std::string&>())) {
      return std::unexpected(malformed_material_use_error());
    }
    uses.push_back(MaterialUse{owner->get<std::string>(), renderer->get<std::string>(), material->get<std::string>()});
  }
  return uses;
}

std::expected<std::map<std::string, MaterialLightingFacts>, AppErrorV1> read_material_lighting_facts(
    const support::BeneathDir& project, const std::vector<MaterialUse>& uses) {
  std::map<std::string, MaterialLightingFacts> facts;
  for (const MaterialUse& use : uses) {
    // Several renderers can share a material; its file is resolved and read for the first use
    // only.
    if (facts.contains(use.material)) continue;
    auto file = resolve_material_file(project, use.material);
    if (!file) return std::unexpected(file.error());
    auto bytes = read_material_bytes(project, *file, use.material);
    if (!bytes) return std::unexpected(bytes.error());
    // Materials that are not lilToon are stored too, so on success each use has an entry.
    facts.emplace(use.material,
                  MaterialLightingFacts{read_mat_property(*bytes, LIGHT_MIN_KEY),
                                        read_mat_property(*bytes, LIGHT_MAX_KEY), is_liltoon_material(*bytes)});
  }
  return facts;
}

// Each side falls back on its own: a file with only a maximum of 2 gives {"0.05", "2"}. Since
// read_mat_property gives none for repeated lines, those get the default as well.
LightingLimits lighting_limits_or_defaults(const MaterialLightingFacts& facts) {
  return LightingLimits{facts.min.value_or("0.05"), facts.max.value_or("1")};
}

LightingPlan compose_lighting_plan(const std::vector<MaterialUse>& uses,
                                   const std::map<std::string, MaterialLightingFacts>& facts) {
  std::map<std::string, LightingLimits> avatar;  // material -> its limits or the defaults
  std::map<std::string, std::string> outfit;     // material -> owner of its first outfit use
  for (const MaterialUse& use : uses) {
    const auto found = facts.find(use.material);
    // Materials without facts and those that are not lilToon drop out here and appear in neither
    // the entries nor the skips.
    if (found == facts.end() || !found->second.liltoon) continue;
    if (use.owner == "avatar") {
      avatar.emplace(use.material, lighting_limits_or_defaults(found->second));
    } else {
      // Any owner other than "avatar" counts as an outfit. emplace keeps the existing element, so
      // a material shared by two outfits is listed under the owner met first.
      outfit.emplace(use.material, use.owner);
    }
  }
  LightingPlan plan;
  choose_lighting_reference(uses, avatar, plan);
  for (const auto& [material, owner] : outfit) {  // std::map: ascending bytes
    // Comes before the reference test, so shared materials are reported as skipped even when no
    // reference could be chosen.
    if (avatar.contains(material)) {
      plan.skipped.push_back(LightingSkip{material, "shared_with_avatar"});
      continue;
    }
    if (!plan.reference) continue;
    const MaterialLightingFacts& carried = facts.at(material);
    // Defaults are not used for outfit materials: writing replaces an existing property line, so a
    // file without exactly one line per limit cannot become an entry.
    if (!carried.min || !carried.max) continue;
    if (is_same_limit(*carried.min, plan.reference->min) && is_same_limit(*carried.max, plan.reference->max)) {
      continue;
    }
    // Carries both limits even if only one differs. The current texts are the file's own spelling,
    // which the later byte comparison in replace_mat_property expects.
    plan.entries.push_back(LightingEntry{material, owner, LightingLimits{*carried.min, *carried.max}, *plan.reference});
  }
  return plan;
}

// Puts the run, its revision and the project fingerprint beside the plan, so the same entries for
// another state of the project give a different input. A missing reference is an explicit null
// rather than an absent key.
Value lighting_plan_digest_input(const ProductionRun& line, std::string_view fingerprint, const LightingPlan& plan) {
  Value input = Value::object();
  input["operation"] = "lighting";
  input["runId"] = line.run_id;
  input["revision"] = line.revision;
  input["projectRoot"] = line.project_root;
  input["projectFingerprint"] = std::string(fingerprint);
  input["reference"] = plan.reference ? codec::encode(*plan.reference) : Value(nullptr);
  input["entries"] = codec::encode(plan.entries);
  input["skipped"] = codec::encode(plan.skipped);
  return input;
}

std::expected<std::string, AppErrorV1> lighting_plan_digest(const ProductionRun& line, std::string_view fingerprint,
                                                            const LightingPlan& plan) {
  return plan_digest_of(lighting_plan_digest_input(line, fingerprint, plan));
}

// The steps run from the run's stored data to the disk, and the first failure ends the build. The
// fingerprint is compared before any material is opened, so limits are not read from a project
// already known to have changed.
std::expected<std::pair<LightingPlan, std::string>, AppErrorV1> build_lighting_plan(
    const WykProductionService& service, const ProductionRun& line) {
  if (line.phase != "succeeded") {
    return std::unexpected(
        production_error("result_not_ready", "Assemble the Avatar before aligning material lighting."));
  }
  auto uses = read_material_use_facts(line);
  if (!uses) return std::unexpected(uses.error());
  auto compared = compare_project_fingerprint(service, line);
  if (!compared) return std::unexpected(compared.error());
  if (!compared->first) {
    return std::unexpected(production_error(
        "project_drift", "The work project changed since its last check. Reinspect it before planning lighting."));
  }
  auto project = open_material_project(service.data_root(), line.project_root);
  if (!project) return std::unexpected(project.error());
  auto facts = read_material_lighting_facts(*project, *uses);
  if (!facts) return std::unexpected(facts.error());
  LightingPlan plan = compose_lighting_plan(*uses, *facts);
  // Uses the fingerprint obtained by the comparison above, so the digest stands for the state that
  // was just checked.
  auto digest = lighting_plan_digest(line, compared->second, plan);
  if (!digest) return std::unexpected(digest.error());
  return std::pair{std::move(plan), std::move(*digest)};
}

std::expected<Value, AppErrorV1> plan_lighting(const WykProductionService& service, std::string_view run_id) {
  auto line = load_line(service, run_id);
  if (!line) return std::unexpected(line.error());
  auto built = build_lighting_plan(service, *line);
  if (!built) return std::unexpected(built.error());
  const LightingPlan& plan = built->first;
  Value reply = Value::object();
  reply["schemaVersion"] = "0.1";
  reply["runId"] = line->run_id;
  reply["planDigest"] = built->second;
  reply["reference"] = plan.reference ? codec::encode(*plan.reference) : Value(nullptr);
  // choose_lighting_reference sets either the reference or the reason, so exactly one of the two
  // reply fields is null.
  reply["referenceReason"] = plan.reference_reason ? Value(*plan.reference_reason) : Value(nullptr);
  reply["entries"] = codec::encode(plan.entries);
  reply["skipped"] = codec::encode(plan.skipped);
  return reply;
}

// Gives an empty list on any failure, so a caller cannot tell an unreadable project from one
// without lilToon limits. A single unreadable material empties the whole list.
std::vector<MaterialLighting> read_line_material_lighting(const support::RootName& data_folder,
                                                         const ProductionRun& line) {
  const auto uses = read_material_use_facts(line);
  if (!uses) return {};
  auto project = open_material_project(data_folder, line.project_root);
  if (!project) return {};
  const auto facts = read_material_lighting_facts(*project, *uses);
  if (!facts) return {};
  std::vector<MaterialLighting> lighting;
  std::set<std::string> seen;
  for (const MaterialUse& use : *uses) {
    // Keeps the order of first use, unlike the facts map, which is sorted by material.
    if (!seen.insert(use.material).second) continue;
    const MaterialLightingFacts& carried = facts->at(use.material);
    // Only limits really present in the file are reported; the defaults used for choosing a
    // reference do not appear here.
    if (carried.liltoon && carried.min && carried.max) {
      lighting.push_back(MaterialLighting{use.material, *carried.min, *carried.max});
    }
  }
  return lighting;
}

}  // namespace qor::orchestrator
