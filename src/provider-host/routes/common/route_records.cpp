/*
 * Builds the JSON objects for shares, fits, notes and inspections, and reads the risk choice back
 * from JSON. Some records go through the shared codec, while the others are assembled member by
 * member, with the key names fixed here. List builders keep the input order and give an empty
 * array for empty input. The functions keep no state between calls.
 */
#include "provider-host/routes/common/route_records.h"

#include "support/codec/codec.h"

namespace qor::host {

namespace oc = orchestrator;

Value serialize_recipe_share_material(const RecipeShareMaterial& material) { return codec::encode(material); }

Value serialize_fit_identity(const FitIdentity& identity) { return codec::encode(identity); }

Value build_fit_changes_entries(std::string_view run_id, const std::vector<oc::GarmentFitChanges>& changes,
                                const FitChangesDigest& digest) {
  Value out = Value::array();
  for (const auto& garment : changes) {
    Value v = Value::object();
    v["sourceId"] = garment.source_id;
    Value moved = Value::array();
    for (const auto& object : garment.moved) moved.push_back(codec::encode(object));
    v["moved"] = std::move(moved);
    Value missing = Value::array();
    for (const auto& path : garment.missing) missing.push_back(path);
    v["missing"] = std::move(missing);
    // Called once per garment, also for one without changes, and given the garment record itself,
    // not the JSON built from it.
    v["changesDigest"] = digest(run_id, garment.source_id, garment);
    out.push_back(std::move(v));
  }
  return out;
}

Value build_fit_list_entries(const std::vector<StoredFit>& fits) {
  Value out = Value::array();
  for (const auto& fit : fits) {
    Value v = Value::object();
    v["fitId"] = fit.fit_id;
    v["name"] = fit.name;
    v["createdAt"] = fit.created_at;
    v["updatedAt"] = fit.updated_at;
    v["garment"] = serialize_fit_identity(fit.garment);
    v["avatar"] = serialize_fit_identity(fit.avatar);
    // The number of objects stands in for the objects themselves, which are left out of the list.
    v["objectCount"] = static_cast<std::uint64_t>(fit.objects.size());
    out.push_back(std::move(v));
  }
  return out;
}

void encode_hex_lower(std::string_view bytes, std::string& out) {
  static constexpr char digits[] = "0123456789abcdef";
  out.reserve(out.size() + bytes.size() * 2);
  // Reading as unsigned char matters: where char is signed, 0xff would be -1 and index outside
  // `digits`. Byte 0x1a gives 1 and then 10, so "1a".
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
}

Value serialize_note_stored(const NoteStoredV01& note) {
  Value v = Value::object();
  v["kind"] = "note";
  v["projectPath"] = note.project_path;
  v["markedAt"] = note.marked_at;
  // A cleared note is written as an explicit null, so the member is present either way.
  v["note"] = note.note ? Value(*note.note) : Value(nullptr);
  return v;
}

Value serialize_project_inspection_evidence(const ProjectInspectionEvidence& evidence) {
  Value v = Value::object();
  v["inspectionId"] = evidence.inspection_id;
  v["projectFingerprint"] = evidence.project_fingerprint;
  v["observedAt"] = evidence.observed_at;
  v["leaseGeneration"] = evidence.lease_generation;
  return v;
}

namespace {

// The order is part of the meaning: choice_named casts the index to the enumeration, so each name
// must sit at its enumerator's value. "cancel" is at index 2 and becomes the choice with value 2.
constexpr std::string_view kChoiceNames[] = {"snapshot_and_continue", "continue", "cancel", "not_required"};

std::expected<RiskDecisionChoice, std::string> choice_named(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kChoiceNames); ++i) {
    if (name == kChoiceNames[i]) return static_cast<RiskDecisionChoice>(i);
  }
  return std::unexpected("unknown variant `" + std::string(name) +
                         "`, expected one of `snapshot_and_continue`, `continue`, `cancel`, `not_required`");
}

}  // namespace

std::expected<RiskDecisionChoice, std::string> read_risk_decision_choice(const Value& value) {
  if (value.is_string()) return choice_named(value.get_ref<const std::string&>());
  if (value.is_object()) {
    // Comes before begin() is read, since an empty object has no first member.
    if (value.size() != 1) return std::unexpected(std::string("expected an object with exactly one key"));
    auto it = value.begin();
    // The name is judged before the value, so {"later":1} is reported as an unknown variant and
    // {"continue":1} as a wrong type.
    auto choice = choice_named(it.key());
    if (!choice) return choice;
    if (!it.value().is_null()) return std::unexpected("invalid type: expected unit variant " + it.key());
    return choice;
  }
  return std::unexpected(std::string("expected a string or an object with one key"));
}

bool is_same_progress_event(oc::TaskEvent event, const Value& payload) {
  // The kind is compared first, so an equal payload on another kind of event is no repeat.
  return event.kind == oc::TaskEventKind::progress && support::json::equal_strict(event.payload, payload);
}

}  // namespace qor::host
