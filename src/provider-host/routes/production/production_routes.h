#pragma once
// The `production.` family: inspecting a material source, planning its
// intake into a project, reading the stored inspection, plan and build
// record back, and handing the two decisions (confirmation and recovery) to
// production_decisions.h.
//
// Everything runs on the host loop's thread, inside the request: the two
// commands are admitted idempotently (production_admission.h), inspect or plan
// inline, complete their task and store their documents as domain records
// before answering. No state is kept between requests but the version 1
// fingerprint passes: an inspection admitted with its project, and a material
// run that ends on it, start the project's pass off the loop, and the plan
// request answers from it (see orchestrator::FingerprintPasses).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "orchestrator/task_store/domain_records.h"
#include "provider-host/host/host_state.h"
#include "provider-host/host/replies.h"
#include "provider-host/routes/common/generic_routes.h"
#include "support/fs/root_name.h"

namespace qor::host {

// The reply to one `production.` request (method with its prefix). Without
// the production face every method answers "qor.production.unavailable";
// a name outside the family's table "qor.provider.unknown_method".
Value handle_production(const ProviderHostState& state, std::string_view method, const Value& envelope,
                        const RequestIds& ids);

// Starts the version 1 fingerprint pass of the project at `project_root`
// over the scopes a plan's fingerprint covers; returns at once.
void start_project_fingerprint_pass(ProductionService& production, const support::RootName& project_root);

// The stored record `domain_id` when its kind is `kind` byte for byte; an
// absent record or another kind is "qor.production.record_not_found", a
// journal failure its mapped error.
std::expected<orchestrator::StoredDomainRecord, RouteErrorSpec> load_domain_record(
    orchestrator::SqliteTaskStore& store, std::string_view domain_id, std::string_view kind);

// `prefix`, "-", and the nanoseconds since 1970 (0 before it) as at least 16
// lowercase hex digits. Never answers the same text twice in one process: a
// reading not after the last one given is moved one nanosecond past it.
std::string new_domain_id(std::string_view prefix);
// The same for the clock reading `nanos`, with `last` the last value given,
// none before the first (updated). Pure apart from `last`.
std::string new_domain_id_at(std::string_view prefix, std::int64_t nanos, std::optional<std::uint64_t>& last);

// The text of the member at `/params/<key>` when it is a JSON string, else "".
std::string production_param_text(const Value& envelope, std::string_view key);

// The member's text when the member exists and is a JSON string, else "".
std::string json_text_member(const Value& object, std::string_view key);

// A JSON non-negative integer that fits 64 bits; none for anything else
// (absent, negative, fractional, another type).
std::optional<std::uint64_t> json_unsigned(const Value* value);

// A path the material task may later write under: absolute, and without a
// "." or ".." component.
bool is_plain_absolute_path(std::string_view path);

// The route error of an error triple's fields.
RouteErrorSpec production_route_error(std::string_view code, std::string_view message_key, std::string_view category);

}  // namespace qor::host
