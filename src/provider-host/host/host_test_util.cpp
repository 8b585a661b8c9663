/*
 * Sets up the host state that route tests run against and turns what comes back into short strings
 * they can compare. A HostFixture opens a real SQLite task store, add_task fills it through the
 * store's own insert and change calls, and outcome_text flattens a dispatch result behind a prefix
 * for its kind. next_line reports trouble as marker strings, so a plain comparison shows it.
 */
#include "provider-host/host/host_test_util.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>

#include <fstream>

#include "orchestrator/task_store/task_rows.h"
#include "provider-host/faces/editor_verifier.h"

namespace qor::host::testing {

namespace oc = orchestrator;

HostFixture::HostFixture() {
  auto store = oc::SqliteTaskStore::create(support::RootName::named((dir / "tasks.db").string()));
  EXPECT_TRUE(store);
  // EXPECT only records the failure, so the constructor has to leave before the store is
  // dereferenced; the fields below then keep their defaults.
  if (!store) return;
  EXPECT_TRUE(oc::task_store_open(**store));
  state.task_store = std::shared_ptr<oc::SqliteTaskStore>(std::move(*store));
  state.provider_instance_id = "provider-1-1";
  state.runtime_events = std::make_shared<RuntimeEvents>("runtime events");
  state.editor_verifier = default_editor_verifier();
}

void add_task(oc::SqliteTaskStore& store, const std::string& id, const std::string& correlation_id,
              std::initializer_list<oc::TaskState> states) {
  ASSERT_TRUE(oc::task_store_insert_task(store, {id, correlation_id, "2026-01-01T00:00:00.000Z"}));
  // The revision handed over with each change: 1 for the first state, one more for each that
  // follows.
  std::uint64_t rev = 1;
  for (auto s : states) {
    const oc::TaskChange change = oc::task_state_is_terminal(s)
                                      ? oc::TaskChange{oc::TaskChange::Completed{std::nullopt, std::nullopt, s}}
                                      : oc::TaskChange{oc::TaskChange::StateChanged{Value::object(), s}};
    // One digit goes after the zero, so the time is well formed for at most nine states: the third
    // gets 00:00:03.
    const std::string at = "2026-01-01T00:00:0" + std::to_string(rev) + ".000Z";
    ASSERT_TRUE(oc::task_store_apply_change(store, id, rev, at, change));
    ++rev;
  }
}

std::string next_line(int fd) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // The ten seconds cover the whole line, as the time left is worked out again for each byte; a
    // failing poll gives "<timeout>" too.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "<timeout>";
    char c = 0;
    // One byte at a time, so that nothing past the line feed is taken from the descriptor and lost
    // to the next call.
    const auto n = ::read(fd, &c, 1);
    // A last line without a line feed is returned as it stands.
    if (n <= 0) return line.empty() ? "<end>" : line;
    if (c == '\n') return line;
    line += c;
  }
}

Value envelope(std::string_view kind, Value params) {
  Value v = Value::object();
  v["contractVersion"] = "0.1";
  v["requestId"] = "r";
  v["correlationId"] = "c";
  v["kind"] = kind;
  v["method"] = "m";
  v["params"] = std::move(params);
  return v;
}

std::string outcome_text(const DispatchOutcome& outcome) {
  if (const auto* r = std::get_if<DispatchOutcome::Response>(&outcome.value)) {
    return "R:" + support::json::write_compact(r->payload);
  }
  if (const auto* t = std::get_if<DispatchOutcome::TextResponse>(&outcome.value)) {
    return "R:" + t->payload_head + (t->payload_rest ? *t->payload_rest : std::string());
  }
  if (const auto* e = std::get_if<DispatchOutcome::ResponseAndEvent>(&outcome.value)) {
    return "E:" + e->event_frame_id + " " + support::json::write_compact(e->event_payload) + " | " +
           support::json::write_compact(e->response_payload);
  }
  return "?";
}

EnvironmentService::Snapshot FakeEnvironment::capture_environment_snapshot() const {
  Value item = Value::object();
  item["id"] = "steam";
  return {Value::array({item}), "2026-02-03T04:05:06.789Z"};
}

}  // namespace qor::host::testing
