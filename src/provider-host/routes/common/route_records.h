#pragma once
// Records that cross the line protocol inside other families' replies and
// parameters, written by the host's own converters: recipe share materials,
// fit changes and stored fit summaries, the project note receipt, project
// inspection evidence, the risk decision choice, and the progress-event
// repeat test.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/production_docs/enumerations.h"
#include "orchestrator/production_docs/fit_documents.h"
#include "orchestrator/production_docs/fit_records.h"
#include "orchestrator/production_docs/recipe_share.h"
#include "orchestrator/task_store/task_rows.h"
#include "support/json/json.h"

namespace qor::host {

using support::json::Value;

// The share plan's material record, owned by the recipe documents.
using RecipeShareMaterial = orchestrator::RecipeShareMaterial;

// {materialId, packageName, candidates, selectedProductId (null when none)}.
Value serialize_recipe_share_material(const RecipeShareMaterial& material);

// The fit store's own records.
using FitIdentity = orchestrator::FitIdentity;
using StoredFit = orchestrator::StoredFit;

// {sha256, prefabPath, name}.
Value serialize_fit_identity(const FitIdentity& identity);

// The digest of one garment's changes in a run: (run id, source id, changes).
using FitChangesDigest =
    std::function<std::string(std::string_view, std::string_view, const orchestrator::GarmentFitChanges&)>;

// Per garment, in order: {sourceId, moved, missing, changesDigest}.
Value build_fit_changes_entries(std::string_view run_id, const std::vector<orchestrator::GarmentFitChanges>& changes,
                                const FitChangesDigest& digest);

// Per fit, in order: {fitId, name, createdAt, updatedAt, garment, avatar,
// objectCount}.
Value build_fit_list_entries(const std::vector<StoredFit>& fits);

// Appends two lowercase hexadecimal digits per byte, high four bits first.
void encode_hex_lower(std::string_view bytes, std::string& out);

struct NoteStoredV01 {
  std::string project_path;
  std::string marked_at;
  std::optional<std::string> note;  // none when the note was cleared
};

// {kind: "note", projectPath, markedAt, note (null when cleared)}.
Value serialize_note_stored(const NoteStoredV01& note);

struct ProjectInspectionEvidence {
  std::string inspection_id;
  std::string project_fingerprint;
  std::string observed_at;
  std::uint64_t lease_generation = 0;
};

// {inspectionId, projectFingerprint, observedAt, leaseGeneration}.
Value serialize_project_inspection_evidence(const ProjectInspectionEvidence& evidence);

using RiskDecisionChoice = orchestrator::RiskChoice;

// A string naming one of the four choices exactly, or an object whose only
// key does with the value null; anything else is an error text.
std::expected<RiskDecisionChoice, std::string> read_risk_decision_choice(const Value& value);

// True when the event is a progress event whose payload equals `payload`
// (integers never equal floats; object members in any order).
bool is_same_progress_event(orchestrator::TaskEvent event, const Value& payload);

}  // namespace qor::host
