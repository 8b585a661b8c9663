/*
 * Pins the replies and error texts as exact strings, so a changed key order, number format or
 * spelling fails a test. The JSON cases compare compact output, the journal cases compare whole
 * RouteErrorSpec values, and the fatal errors compare plain text. The tests share no fixture and
 * do not depend on their order.
 */
#include "provider-host/host/replies.h"

#include <gtest/gtest.h>

#include "support/codec/codec.h"
#include "support/json/json.h"

namespace qor::host::replies_test {
namespace {

using support::json::write_compact;
namespace oc = orchestrator;

TEST(Replies, SuccessReplyKeepsNullValue) {
  // A null value is still written: the key stays in the reply instead of being dropped.
  EXPECT_EQ(write_compact(build_ok_response("r-1", nullptr)),
            R"({"contractVersion":"0.1","requestId":"r-1","ok":true,"value":null})");
}

TEST(Replies, OperationReplyWrapsResultWithSchemaAndOperation) {
  // The empty array shows that a result without entries still comes through both layers of
  // wrapping.
  support::json::Value result = support::json::Value::object();
  result["entries"] = support::json::Value::array();
  EXPECT_EQ(write_compact(ok_operation_response("r-2", "warehouse.listEntries", result)),
            R"({"contractVersion":"0.1","requestId":"r-2","ok":true,"value":)"
            R"({"schemaVersion":"0.6","operation":"warehouse.listEntries","result":{"entries":[]}}})");
}

TEST(Replies, ErrorReplyWritesParamsOnlyWhenGiven) {
  // With no parameters given, the params key is absent altogether, not an empty object.
  EXPECT_EQ(write_compact(build_error_response("r", "c", "qor.provider.unknown_method", "errors.provider.unknownMethod",
                                               "validation")),
            R"({"contractVersion":"0.1","requestId":"r","ok":false,"error":{"contractVersion":"0.1",)"
            R"("code":"qor.provider.unknown_method","category":"validation","messageKey":"errors.provider.unknownMethod",)"
            R"("recoverable":true,"retryable":false,"correlationId":"c"}})");
  // b is given twice with a in between, so one list checks both order and overwriting: b comes
  // first with the later x, then a.
  const ErrorParams params = {{"b", ParamValue(3.0)}, {"a", ParamValue(true)}, {"b", ParamValue(std::string("x"))}};
  const auto reply = build_error_response("r", "c", RouteErrorSpec{"k.c", "k.m", "internal"}, params);
  EXPECT_EQ(write_compact(reply["error"]["params"]), R"({"b":"x","a":true})");
  // A float parameter keeps its fraction even when it is integral, and infinity becomes null.
  EXPECT_EQ(write_compact(param_value_json(ParamValue(3.0))), "3.0");
  EXPECT_EQ(write_compact(param_value_json(ParamValue(std::numeric_limits<double>::infinity()))), "null");
}

TEST(Replies, AppErrorConstructorsAndParams) {
  auto e = app_error_new("qor.job.environment_unmet", ErrorCategory::validation, "errors.job.environmentUnmet", "corr");
  // A fresh error has both flags false, and its unset optional parts (params, field path, redacted
  // context) are left out of the JSON.
  EXPECT_EQ(codec::encode_text(e),
            R"({"schemaVersion":1,"code":"qor.job.environment_unmet","category":"validation",)"
            R"("messageKey":"errors.job.environmentUnmet","recoverable":false,"retryable":false,"correlationId":"corr"})");
  e = app_error_with_param(std::move(e), "requiredVersion", std::string("2022.3.22f1"));
  e = app_error_with_param(std::move(e), "detail", std::string("first"));
  e = app_error_with_param(std::move(e), "detail", std::string("later"));
  // Added last but written first: the parameters come out sorted by name, and a capital Z sorts
  // before small letters in byte order.
  e = app_error_with_param(std::move(e), "Zeta", 2.5);
  EXPECT_EQ(write_compact(codec::encode(e)["params"]),
            R"({"Zeta":2.5,"detail":"later","requiredVersion":"2022.3.22f1"})");
  // Unlike the JSON, the debug text does show unset optional parts, as None.
  EXPECT_EQ(app_error_debug_text(e),
            "AppErrorV1 { schema_version: 1, code: \"qor.job.environment_unmet\", category: Validation, "
            "message_key: \"errors.job.environmentUnmet\", params: Some({\"Zeta\": Number(2.5), \"detail\": "
            "Text(\"later\"), \"requiredVersion\": Text(\"2022.3.22f1\")}), recoverable: false, retryable: false, "
            "correlation_id: \"corr\", field_path: None, redacted_context: None }");
}

TEST(Replies, TaskStoreErrorsMapToRouteErrors) {
  using E = oc::TaskStoreError;
  struct Case {
    oc::TaskStoreError error;
    RouteErrorSpec spec;
  };
  const std::string key = "errors.provider.persistence";
  // TerminalTask, InvalidTransition, LeaseHeld, Json and CorruptValue have no code of their own,
  // so they are expected to fall to persistence_failed without parameters.
  const Case cases[] = {
      {E::RevisionConflict{"t", 1}, {"qor.task.revision_conflict", key, "conflict"}},
      {E::UnknownTask{"t"}, {"qor.task.not_found", key, "validation"}},
      {E::TerminalTask{"t"}, {"qor.provider.persistence_failed", key, "internal"}},
      {E::InvalidTransition{"t", "queued", "paused"}, {"qor.provider.persistence_failed", key, "internal"}},
      {E::IdempotencyConflict{"k", "id"}, {"qor.command.id_conflict", key, "conflict"}},
      {E::LeaseHeld{"p", "o", 1, false}, {"qor.provider.persistence_failed", key, "internal"}},
      {E::LeaseFenceMismatch{"p", 2}, {"qor.project.lease_conflict", key, "internal"}},
      {E::LeaseInspectionRequired{"p"}, {"qor.project.inspect_required", key, "internal"}},
      {E::Json{"bad"}, {"qor.provider.persistence_failed", key, "internal"}},
      {E::CorruptValue{"plan", "json"}, {"qor.provider.persistence_failed", key, "internal"}},
  };
  // The error's own message is added to a failure, since the cases carry no other name.
  for (const auto& c : cases) EXPECT_EQ(map_task_store_error(c.error), c.spec) << c.error.message();
}

TEST(Replies, HostErrorTexts) {
  EXPECT_EQ(HostError{HostError::OversizedFrame{}}.text(), "Provider frame exceeded one MiB");
  EXPECT_EQ(HostError{HostError::AlreadyRunning{}}.text(), "another Provider already owns this store");
  EXPECT_EQ(HostError{HostError::Store{"database is locked"}}.text(), "Provider store failed: database is locked");
}

}  // namespace
}  // namespace qor::host
