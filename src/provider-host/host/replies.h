#pragma once
// The two reply objects every route family answers with, the application
// error and its constructors, the host's fatal error, and the mapping of
// task-journal failures onto route errors. Pure functions over JSON values.

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orchestrator/task_contract.h"
#include "orchestrator/task_store/task_store_error.h"
#include "support/json/json.h"

namespace qor::host {

using support::json::Value;
using orchestrator::AppErrorV1;
using orchestrator::ErrorCategory;
using orchestrator::ParamValue;

inline constexpr std::string_view CONTRACT_VERSION = "0.1";

using ErrorParams = std::vector<std::pair<std::string, ParamValue>>;

// What a route carries from the point of failure to its error reply.
struct RouteErrorSpec {
  std::string code;
  std::string message_key;
  std::string category;  // the category's wire text
  ErrorParams params = {};  // written before the reply's own
  bool operator==(const RouteErrorSpec&) const = default;
};

// {contractVersion, requestId, ok: true, value}.
Value build_ok_response(std::string_view request_id, Value value);

// The success reply of the listing and operation families (catalog,
// dependencies, warehouse, downloads): its value is {schemaVersion: "0.6",
// operation, result}, keys in this order.
Value ok_operation_response(std::string_view request_id, std::string_view operation, Value result);

// {contractVersion, requestId, ok: false, error: {contractVersion, code,
// category, messageKey, recoverable: true, retryable: false, correlationId
// [, params]}}. `params` is written only when not empty, in the given order;
// a name given twice keeps its first position and its later value.
Value build_error_response(std::string_view request_id, std::string_view correlation_id,
                           std::string_view code, std::string_view message_key,
                           std::string_view category, const ErrorParams& params = {});
Value build_error_response(std::string_view request_id, std::string_view correlation_id,
                           const RouteErrorSpec& spec, const ErrorParams& params = {});

// The JSON form of one parameter value: a boolean, a float (3 as 3.0; not
// finite as null) or a string.
Value param_value_json(const ParamValue& v);

// The wire text of a category ("external_failure", …).
std::string_view category_text(ErrorCategory c);

using orchestrator::app_error_new;
using orchestrator::app_error_with_param;

// The diagnostic text of an error, used where one error is reported as the
// `detail` of another: AppErrorV1 { schema_version: 1, code: "…", … }.
std::string app_error_debug_text(const AppErrorV1& error);

// The wire word of a task state, as a JSON string.
Value task_state_to_json(orchestrator::TaskState state);

// The route error for a task-journal failure (message key
// "errors.provider.persistence" throughout). A write refused because the
// journal's file was moved, replaced or removed while it was open carries
// the params of database_moved_params().
RouteErrorSpec map_task_store_error(const orchestrator::TaskStoreError& error);

// The params of a write refused because its database (the task journal,
// the library store) was moved, replaced or removed while it was open:
// reason "database_moved", database (its path) and kept (where what the
// program wrote is kept when it ends); none for any other error.
ErrorParams database_moved_params(const support::sqlite::SqliteError& error);

// The provider host's fatal error; its text is what the entry prints after
// "QOR WYK module failed: ".
struct HostError {
  struct Io { std::string message; };
  struct Store { std::string message; };
  struct Encode { std::string message; };
  struct OversizedFrame {};
  struct AlreadyRunning {};
  std::variant<Io, Store, Encode, OversizedFrame, AlreadyRunning> value;

  std::string text() const;
};

}  // namespace qor::host
