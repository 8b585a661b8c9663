#pragma once
// Reviewed changes: the shell asks for a plan, shows it, and sends the
// command with the plan's digest; the command recomputes the digest from the
// same inputs and refuses any difference. A plan digest is the lowercase hex
// SHA-256 of the compact JSON text of a digest input. The digest input of a
// line's assembly plan covers the line's revision, so any Unity inspection
// between plan and command changes it.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/production_docs/production_run.h"
#include "orchestrator/wyk_production/service.h"
#include "support/json/json.h"

namespace qor::orchestrator {

// The compact JSON text: no white space, members in the value's own order.
std::string serialize_json_value_compact(const support::json::Value& value);

// The 32 bytes of the SHA-256 digest of `bytes`.
std::string sha256_digest_bytes(std::string_view bytes);

// 64 lowercase hex characters of SHA-256 over the compact text of `input`.
std::string plan_digest_of(const support::json::Value& input);

// `selection` with every blank (empty or white-space-only) switch label made
// empty; every other text as received.
AssemblySelection normalise_selection(AssemblySelection selection);

// The digest of a line's assembly of `selection` with `fits` applied: the
// line's id, revision, editor, project root, sources, prefabs, fingerprints,
// recipe binding and adjustments, the selection and each fit with the
// SHA-256 of its objects' compact text.
std::expected<std::string, AppErrorV1> line_plan_digest(const ProductionRun& line, const AssemblySelection& selection,
                                                        const std::vector<AppliedFit>& fits);

// The digest of a rollback to the line's restore point, given the project
// fingerprint computed just before.
std::expected<std::string, AppErrorV1> restore_point_digest(const ProductionRun& line,
                                                            std::string_view current_fingerprint);

// The plan reply of the line `run_id` for `selection` (normalised, checked by
// the selection rules, fits collected), with its `planDigest`. Writes
// nothing. Refuses a line that needs a manual face-tracking replay.
std::expected<support::json::Value, AppErrorV1> plan_line(const WykProductionService& service, std::string_view run_id,
                                                          const AssemblySelection& selection);

}  // namespace qor::orchestrator
