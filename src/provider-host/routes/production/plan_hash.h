#pragma once
// The content digests of plan execution: the plan hash stored in every plan
// as `planHash` when the plan is made and compared by the plan execution job
// before it runs the plan, and the two digests a build record keeps of its
// inputs. Pure functions; any thread.

#include <string>

#include "support/json/json.h"

namespace qor::host {

// "sha256:" and the 64 lowercase hexadecimal digits of the SHA-256 of the
// compact text of a copy of `plan` without its top-level `status`, then
// without its `planHash` (each removal moves the object's last member into
// the removed member's place; nested objects and values other than objects
// are hashed unchanged). The member order counts, so the hash of a stored
// plan equals the hash it had in memory only because the store keeps that
// order. Never fails.
std::string compute_plan_hash(const support::json::Value& plan);

// The digest of a plan's resolved inputs: the JSON value digest of
// {"jobs": [each job's `inputs`, or null], "target": `target.resolvedSource`
// or null}. A plan without a `jobs` array lists no jobs.
std::string local_resolution_digest(const support::json::Value& plan);

}  // namespace qor::host
