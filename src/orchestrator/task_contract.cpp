/*
 * Gives the codec the member lists by which it reads and writes three records, and builds
 * application errors. Each list is a function-local static, made on first use and then shared. An
 * error starts in app_error_new and can then pass by value through app_error_with_param, once for
 * each parameter.
 */
#include "orchestrator/task_contract.h"

namespace qor::codec {

using orchestrator::AppErrorV1;
using orchestrator::CommandAcceptedV1;
using orchestrator::IdentityProbe;

// The order is part of the format: keys are written in it, and the array form is read by position,
// so `params` is the fifth value. Moving a line changes both.
const Members<AppErrorV1>& Record<AppErrorV1>::members() {
  static const auto m = codec::members<AppErrorV1>(
      required("schemaVersion", &AppErrorV1::schema_version, u8),
      required("code", &AppErrorV1::code),
      required("category", &AppErrorV1::category),
      required("messageKey", &AppErrorV1::message_key),
      defaulted("params", &AppErrorV1::params, omit_when_none),
      required("recoverable", &AppErrorV1::recoverable),
      required("retryable", &AppErrorV1::retryable),
      required("correlationId", &AppErrorV1::correlation_id),
      defaulted("fieldPath", &AppErrorV1::field_path, omit_when_none),
      defaulted("redactedContext", &AppErrorV1::redacted_context, omit_when_none));
  return m;
}

const Members<CommandAcceptedV1>& Record<CommandAcceptedV1>::members() {
  static const auto m = codec::members<CommandAcceptedV1>(
      required("schemaVersion", &CommandAcceptedV1::schema_version, u8),
      required("taskId", &CommandAcceptedV1::task_id),
      required("acceptedRevision", &CommandAcceptedV1::accepted_revision, u64),
      required("initialState", &CommandAcceptedV1::initial_state));
  return m;
}

const Members<IdentityProbe>& Record<IdentityProbe>::members() {
  static const auto m = codec::members<IdentityProbe>(
      required("markedAt", &IdentityProbe::marked_at),
      required("identityVersion", &IdentityProbe::identity_version, u32));
  return m;
}

}  // namespace qor::codec

namespace qor::orchestrator {

AppErrorV1 app_error_new(std::string_view code, ErrorCategory category, std::string_view message_key,
                         std::string_view correlation_id) {
  AppErrorV1 e;
  e.code = code;
  e.category = category;
  e.message_key = message_key;
  e.correlation_id = correlation_id;
  return e;
}

AppErrorV1 app_error_with_param(AppErrorV1 error, std::string_view name, ParamValue value) {
  // The map must exist before it is dereferenced below. Indexing then overwrites the value of a
  // name already present, where emplace would keep the old one.
  if (!error.params) error.params.emplace();
  (*error.params)[std::string(name)] = std::move(value);
  return error;
}

}  // namespace qor::orchestrator
