#pragma once
// The store of approved plans: one JSON document per plan, "<planId>.json"
// in one folder. A plan is published once as a draft and may afterwards be
// approved once; a revised plan is a new plan id. A plan file is written to
// ".<planId>.tmp" (created exclusively) and renamed over its final name, so a
// reader never sees half a plan. No locks and no memory: callers do not
// publish or approve one plan id from two threads at once.

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "orchestrator/io_error.h"
#include "orchestrator/production_docs/build_record_store.h"
#include "support/json/json.h"

namespace qor::orchestrator {

// Stores `document` as a new draft plan in `folder` (created with its parents
// on the first write). Refusals, in this order, all invalid_input: a
// `schemaVersion` that is not the text "0.3" (also when `document` is not an
// object), a `planId` that is not the text `plan_id`, a `status` that is not
// the text "draft", an id outside 1 to 128 bytes of 0-9, A-Z, a-z, "_" and
// "-" ("invalid plan id", before any file access); an id already stored is
// already_exists ("plan already exists; a revised plan is a new plan id").
// Members are stored unchanged and in their order.
std::expected<void, IoError> publish_approved_plan(const StoreFolder& folder, std::string_view plan_id,
                                                   const support::json::Value& document,
                                                   const RecordFileSteps& steps = default_record_file_steps());

// The stored document; none when no file has that id. A file that is not
// JSON is invalid_data; nothing in the document is checked.
std::expected<std::optional<support::json::Value>, IoError> find_approved_plan(const StoreFolder& folder,
                                                                              std::string_view plan_id);

// Every stored plan in ascending byte order of its id; a folder that cannot
// be examined lists nothing. A stored name outside the id rule fails the
// whole listing ("invalid plan id"), as does any plan that cannot be read.
std::expected<std::vector<support::json::Value>, IoError> list_approved_plans(const StoreFolder& folder);

// Marks a draft plan approved, its `status` member keeping its place. True
// when the plan was approved before this call (nothing is written then),
// false when this call approved it. A plan that is not stored is the read's
// not_found error; "superseded" is invalid_input ("plan is superseded and
// cannot be approved"); any other status is invalid_data, "unknown plan
// status None" when there is no text, else `unknown plan status Some("…")`.
std::expected<bool, IoError> approve_plan(const StoreFolder& folder, std::string_view plan_id,
                                          const RecordFileSteps& steps = default_record_file_steps());

}  // namespace qor::orchestrator
