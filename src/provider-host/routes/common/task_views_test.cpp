#include "provider-host/routes/common/task_views.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

namespace qor::host::task_views_test {
namespace {

namespace oc = orchestrator;
using S = oc::TaskState;

oc::StoredTask task(std::string id, S state) {
  oc::StoredTask t;
  t.task_id = std::move(id);
  t.correlation_id = "corr";
  t.state = state;
  t.revision = 3;
  t.created_at = "2026-01-02T03:04:05.006Z";
  t.updated_at = "2026-01-02T03:04:05.007Z";
  return t;
}

// The list's text is written without building the snapshot value; both must
// give the same bytes for every kind of task.
TEST(TaskViews, SnapshotTextIsTheCompactTextOfTheSnapshotValue) {
  ProviderHostState state;
  state.inspect_required_tasks.insert("kept-\"1\"");
  auto failed = task("t-failed", S::failed);
  failed.error = oc::app_error_new("qor.task.interrupted", oc::ErrorCategory::external_failure,
                                   "errors.task.interrupted", "c\n1");
  auto succeeded = task("t-ok", S::succeeded);
  succeeded.result = support::json::parse(R"({"b":[1,2.5,"\u00e9\u0001"],"a":null,"n":-7})").value();
  auto warned = task("t-warn", S::succeeded_with_warnings);
  warned.result = support::json::parse(R"("done")").value();
  auto null_result = task("t-null", S::succeeded);
  null_result.result = Value();
  auto result_not_shown = task("t-cancelled", S::cancelled);
  result_not_shown.result = support::json::parse("{\"x\":1}").value();
  result_not_shown.cancel_requested = true;
  auto inspected = task("kept-\"1\"", S::running);
  inspected.correlation_id = "\x7f\xe2\x80\xa8\\";
  inspected.revision = 18446744073709551615ull;
  for (const auto& t : {task("t-queued", S::queued), failed, succeeded, warned, null_result, result_not_shown, inspected}) {
    std::string text = "[";
    append_task_snapshot_text(state, t, text);
    EXPECT_EQ(text, "[" + support::json::write_compact(build_task_snapshot_json(state, t))) << t.task_id;
  }
}

class Recording : public support::json::FrameOutput {
 public:
  bool write(std::string_view bytes) override {
    text += bytes;
    return true;
  }
  bool flush() override { return true; }
  std::string text;
};

// The event frames the host loop writes are built without the message value;
// they must be the bytes of the frame around build_task_event_message, for
// every kind and state, with escapes, the largest revision, a null payload
// and a payload far larger than the chunk the batch hands over while a frame
// is built.
TEST(TaskViews, EventFrameIsTheFrameOfTheEventMessage) {
  std::vector<oc::TaskEvent> events;
  const oc::TaskEventKind kinds[] = {oc::TaskEventKind::accepted,         oc::TaskEventKind::state_changed,
                                     oc::TaskEventKind::progress,         oc::TaskEventKind::cancel_requested,
                                     oc::TaskEventKind::completed,        oc::TaskEventKind::persistence_failed};
  const S states[] = {S::queued, S::preparing, S::running, S::cancelled, S::succeeded_with_warnings, S::failed};
  for (std::size_t i = 0; i < std::size(kinds); ++i) {
    oc::TaskEvent e;
    e.task_id = "task-" + std::to_string(i);
    e.revision = i + 1;
    e.kind = kinds[i];
    e.state = states[i];
    e.occurred_at = "2026-01-02T03:04:05.006Z";
    e.correlation_id = "c-" + std::to_string(i);
    e.payload = support::json::parse(R"({"operation":"library.importFolders","files":3,"bytes":1024})").value();
    events.push_back(e);
  }
  events[0].payload = Value();
  events[1].task_id = "t\"\\\n\x01\xc3\xa9";
  events[1].correlation_id = "\x7f\xe2\x80\xa8/";
  events[2].revision = 18446744073709551615ull;
  events[3].payload = support::json::parse(R"([1,-2,0.5,1e16,{"a":null,"b":[]}])").value();
  Value& files = events[4].payload["files"] = Value::array();
  for (int i = 0; i < 4000; ++i) files.push_back({{"relativePath", "d\\f" + std::to_string(i) + ".meta"}, {"sizeBytes", 1024}});

  // The same events with their payloads held as text: spliced in, small or
  // far larger than the chunk, they must give the same frames.
  for (std::size_t i = 2; i < 5; ++i) {
    oc::TaskEvent e = events[i];
    e.payload_text = support::json::write_compact(std::exchange(e.payload, Value()));
    events.push_back(std::move(e));
  }

  Recording built, written;
  support::json::FrameBatch from_value(built), direct(written);
  for (const auto& e : events) {
    const std::string id = task_event_id(e);
    oc::TaskEvent as_value = e;
    if (e.payload_text) as_value.payload = support::json::parse(*e.payload_text).value();
    as_value.payload_text.reset();
    from_value.add(id, "event", build_task_event_message(id, as_value));
    add_task_event_frame(direct, e);
  }
  ASSERT_TRUE(from_value.send());
  ASSERT_TRUE(direct.send());
  EXPECT_GT(written.text.size(), 6 * 64 * 1024u);
  EXPECT_EQ(written.text, built.text);
}

}  // namespace
}  // namespace qor::host::task_views_test
