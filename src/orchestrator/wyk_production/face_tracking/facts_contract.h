#pragma once
// The contract of the face-tracking facts that Unity reports for a line's
// avatar (`result.facts.faceTracking` of a line, `data.faceTracking` of a
// bridge result). Production lines check it before they plan a creator
// patch; the work-project adapter checks it on every bridge result that
// carries facts, so unacceptable facts never reach a line.

#include <expected>

#include "orchestrator/task_contract.h"
#include "support/codec/codec.h"

namespace qor::orchestrator {

// Nothing when `value` reads as face-tracking facts (every key required,
// none unknown or repeated) and keeps every limit of the contract:
// schemaVersion "0.1", evidence "unity_source", runtime and
// builtParameterBudget "unknown"; observedAt 1 to 64 characters; state
// "observed" (never truncated), "partial" or "no_avatar"; at most 65,536
// synced parameter bits, 0 unless expression parameters were observed; at
// most 128 meshes, each with a renderer of at most 1,024 characters, at most
// 65,536 blend shapes (missingMesh only with none) and exactly the three
// known profiles with their reference counts, matched lists bounded by the
// profile and by the blend shapes; at most 1,024 parameters and 64
// components, each 1 to 256 characters, unique; at most 64 creator menus
// with unique 64-hex-digit ids, sources of 1 to 100 characters, script paths
// "Assets/…/x.cs" without "." or ".." pieces, and menu paths outside the
// editor's own top-level menus. No texts hold control characters.
//
// Failures are receipt_invalid: "Invalid face tracking facts." when the
// value does not read (absent, null, not an object, a key missing, extra or
// of the wrong type, a negative or oversized number), "Face tracking
// evidence exceeds its contract." when a limit is broken.
std::expected<void, AppErrorV1> parse_face_tracking_facts(const codec::Value& value);

}  // namespace qor::orchestrator
