/*
 * Each digest is taken of a new JSON value built here, so the caller's plan stays as it was.
 */
#include "provider-host/routes/production/plan_hash.h"

namespace qor::host {

namespace json = support::json;
using json::Value;

namespace {

using support::json::member_of;

}  // namespace

std::string compute_plan_hash(const Value& plan) {
  Value copy = plan;
  // The removal order shapes the hash: {status, planHash, b, c} becomes {c, b} this way and would
  // become {b, c} the other way round.
  json::remove_member_swap_last(copy, "status");
  json::remove_member_swap_last(copy, "planHash");
  return json::digest_json_value(copy);
}

std::string local_resolution_digest(const Value& plan) {
  Value inputs = Value::array();
  if (const Value* jobs = member_of(plan, "jobs"); jobs && jobs->is_array()) {
    for (const Value& job : *jobs) {
      const Value* job_inputs = member_of(job, "inputs");
      // The null keeps entry k of the list tied to job k.
      inputs.push_back(job_inputs ? *job_inputs : Value(nullptr));
    }
  }
  const Value* target = member_of(plan, "target");
  const Value* source = target ? member_of(*target, "resolvedSource") : nullptr;
  Value digested = Value::object();
  digested["jobs"] = std::move(inputs);
  digested["target"] = source ? *source : Value(nullptr);
  return json::digest_json_value(digested);
}

}  // namespace qor::host
