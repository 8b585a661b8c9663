// The deployment routes of both provider programs: the envelope is checked
// first and refused as an invalid intent. The wyk program holds no
// deployment backend: a sound envelope is answered "unavailable" before its
// parameters are read (the orchestrator program's answers are in
// orchestrator_deployment_test.cpp).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace qor::e2e::provider_deployment_test {
namespace {

// One row of the table: a request envelope as raw JSON and the four values of its refusal that
// differ from row to row. Rows are matched to replies by position alone, since the row's index
// becomes the frame id in both the request and the expected reply.
struct Case {
  std::string payload;     // the request payload
  std::string request_id;  // as the reply carries it
  std::string correlation_id;
  std::string code;
  std::string category;
};

// Bare JSON members without braces or outer commas; whoever joins them into an envelope supplies
// the separators.
const std::string PLAN = R"("method":"environment.planDeployment")";
const std::string EXECUTE = R"("method":"environment.executeDeployment")";
const std::string INTENT = R"({"intent":{"purposes":["desktop_play"],"editorRoot":"D:/Unity"}})";
const std::string EXECUTE_PARAMS =
    R"({"intent":{"purposes":["desktop_play"],"editorRoot":"D:/Unity"},"confirmedDigest":"x"})";

// The request id is pasted in as raw JSON, so a text must bring its own quotes. That is what lets
// one row send the number 7 and still be well-formed JSON.
std::string envelope(const std::string& request_id, const std::string& members) {
  return R"({"contractVersion":"0.1","requestId":)" + request_id + "," + members + "}";
}

// The order is part of the contract: the nine rows with a broken envelope come first, because a
// caller may keep just the front of the table. A new envelope row belongs before "r10", and the
// count passed for the orchestrator program must then grow with it.
std::vector<Case> cases() {
  const std::string invalid = "qor.deployment.invalid_intent";
  const std::string unavailable = "qor.deployment.unavailable";
  // Ends in a comma so that a method member can follow directly. Rows "r8" and "r9" leave it out
  // to spoil the correlation id themselves.
  const std::string ids = R"("correlationId":"c-1",)";
  return {
      // Seven keys for a plan, six for an execution.
      {envelope(R"("r1")", ids + PLAN + R"(,"kind":"query","commandId":"k","params":)" + INTENT), "r1", "c-1",
       invalid, "validation"},
      {envelope(R"("r2")", ids + EXECUTE + R"(,"kind":"command","params":)" + EXECUTE_PARAMS), "r2", "c-1", invalid,
       "validation"},
      {envelope(R"("r3")", ids + PLAN + R"(,"kind":"query","extra":1,"params":)" + INTENT), "r3", "c-1", invalid,
       "validation"},
      // The kind must match the method.
      {envelope(R"("r4")", ids + EXECUTE + R"(,"kind":"query","commandId":"k","params":)" + EXECUTE_PARAMS), "r4",
       "c-1", invalid, "validation"},
      {envelope(R"("r5")", ids + PLAN + R"(,"kind":"command","params":)" + INTENT), "r5", "c-1", invalid,
       "validation"},
      // Request and correlation ids: non-empty texts.
      {envelope(R"("")", ids + PLAN + R"(,"kind":"query","params":)" + INTENT), "", "c-1", invalid, "validation"},
      {envelope("7", ids + PLAN + R"(,"kind":"query","params":)" + INTENT), "invalid", "c-1", invalid, "validation"},
      {envelope(R"("r8")", R"("correlation":"c-1",)" + PLAN + R"(,"kind":"query","params":)" + INTENT), "r8",
       "invalid", invalid, "validation"},
      {envelope(R"("r9")", R"("correlationId":"",)" + PLAN + R"(,"kind":"query","params":)" + INTENT), "r9", "",
       invalid, "validation"},
      // A sound envelope: no service, whatever the parameters hold.
      {envelope(R"("r10")", ids + PLAN + R"(,"kind":"query","params":{"intent":"not an intent"})"), "r10", "c-1",
       unavailable, "unavailable"},
      {envelope(R"("r11")", ids + EXECUTE + R"(,"kind":"command","commandId":"k\tk","params":{})"), "r11", "c-1",
       unavailable, "unavailable"},
      {envelope(R"("r12")", ids + PLAN + R"(,"kind":"query","params":)" + INTENT), "r12", "c-1", unavailable,
       "unavailable"},
  };
}

// The reply is built as exact text, so member order and spacing count too. Ids are pasted in
// unescaped, which holds while no row expects an id with a quote or backslash.
std::string reply(std::size_t n, const Case& c) {
  return R"({"frameVersion":"0.1","frameId":"f)" + std::to_string(n) +
         R"(","kind":"response","payload":{"contractVersion":"0.1","requestId":")" + c.request_id +
         R"(","ok":false,"error":{"contractVersion":"0.1","code":")" + c.code + R"(","category":")" + c.category +
         R"(","messageKey":"errors.deployment.failed","recoverable":true,"retryable":false,"correlationId":")" +
         c.correlation_id + "\"}}}";
}

// Zero means the whole table; any other count keeps that many rows from the front and must not
// exceed the table, or resize would append empty rows.
void expect_answers(const std::string& program, std::size_t envelope_cases_only = 0) {
  auto all = cases();
  if (envelope_cases_only > 0) all.resize(envelope_cases_only);
  TempDir dir;
  RunOptions options{.args = {"--database", (dir.path() / "journal" / "tasks.db").string()},
                     .env = {{"QOR_PROVIDER_DATA", (dir.path() / "data").string()}}};
  std::string input;
  for (std::size_t i = 0; i < all.size(); ++i) {
    // Row 0, with request id "r1", travels in frame "f0"; the two numberings are one apart.
    input += R"({"frameVersion":"0.1","frameId":"f)" + std::to_string(i) + R"(","kind":"request","payload":)" +
             all[i].payload + "}\n";
  }
  // All frames go to a single run, so a refusal must neither stop the program nor change its exit
  // status.
  const Outcome o = run_program(program, options, input);
  ASSERT_EQ(o.status, 0) << o.err;
  std::string expected;
  for (std::size_t i = 0; i < all.size(); ++i) expected += reply(i, all[i]) + "\n";
  // Comparing the whole output also catches a missing, extra or reordered line.
  EXPECT_EQ(o.out, expected);
}

TEST(ProviderDeployment, WykProgramChecksTheEnvelopeThenHasNoService) { expect_answers("qor_wyk_provider"); }

// Nine rows end at "r9", before the first one that expects "unavailable".
TEST(ProviderDeployment, OrchestratorProgramChecksTheEnvelope) { expect_answers("qor_orchestrator_provider", 9); }

}  // namespace
}  // namespace qor::e2e
