// Download event sequences recorded against the journal and folded into
// their state, with the exact refusal texts.

#include "bdl-store/download_events.h"

#include <gtest/gtest.h>

#include "bdl-store/bdl_test_util.h"

namespace qor::bdl::download_events_test {
namespace {

using testing::exec_ok;
using testing::memory_store;
using testing::query_text;
using K = DownloadEventKind;
using P = DownloadPhase;

// Builds an event with the fields that recording requires. `at` can be a short mark such as "a",
// because times are only tested for blankness and compared for equality. A completed event also
// gets a path and a byte count, without which it would be refused for missing fields before its
// sequence is looked at.
DownloadEventV01 ev(K kind, std::uint32_t attempt, std::string at, std::string id = "dl-1") {
  DownloadEventV01 e;
  e.download_id = std::move(id);
  e.attempt = attempt;
  e.kind = kind;
  e.source_url = "https://example.test/file";
  e.occurred_at = std::move(at);
  if (kind == K::completed) {
    e.stored_path = "/downloads/file.zip";
    e.received_bytes = 100;
  }
  return e;
}

// Records `events` in order; every one but the last must be recorded, and
// the last gives `outcome`: "" for recorded, else the refusal text.
struct SequenceCase {
  const char* name;
  std::vector<DownloadEventV01> events;
  std::string outcome;
  P phase;  // after the sequence (for refusals: the state before the last)
};

// In the case with two progress events the second time is "b " with a trailing space: the same
// text would make it a duplicate and not a second record. For refused cases the phase is that of
// the stored events alone, so a refused fourth attempt leaves the download interrupted by attempt
// 3.
TEST(DownloadEvents, SequencesFoldIntoTheirState) {
  const std::string pre = "download dl-1: ";
  const std::vector<SequenceCase> cases = {
      {"first attempt must be 1",
       {ev(K::started, 2, "a")},
       pre + "Started event is illegal here: the first attempt must be 1",
       P::queued},
      {"three attempts",
       {ev(K::started, 1, "a"), ev(K::interrupted, 1, "b"), ev(K::started, 2, "c"), ev(K::interrupted, 2, "d"),
        ev(K::started, 3, "e")},
       "",
       P::downloading},
      {"fourth attempt",
       {ev(K::started, 1, "a"), ev(K::interrupted, 1, "b"), ev(K::started, 2, "c"), ev(K::interrupted, 2, "d"),
        ev(K::started, 3, "e"), ev(K::interrupted, 3, "f"), ev(K::started, 4, "g")},
       pre + "Started event is illegal here: a fresh attempt only follows an interruption or failure within the "
             "attempt bound",
       P::interrupted},
      {"restart after failure",
       {ev(K::started, 1, "a"), ev(K::failed, 1, "b"), ev(K::started, 2, "c")},
       "",
       P::downloading},
      {"after cancel",
       {ev(K::started, 1, "a"), ev(K::cancelled, 1, "b"), ev(K::started, 2, "c")},
       "download dl-1 is already terminal (Cancelled); no event may extend it",
       P::cancelled},
      {"failed first",
       {ev(K::failed, 1, "a"), ev(K::started, 1, "b")},
       "download dl-1 is already terminal (Failed); no event may extend it",
       P::failed},
      {"progress after completion",
       {ev(K::started, 1, "a"), ev(K::completed, 1, "b"), ev(K::progress, 1, "c")},
       pre + "Progress event is illegal here: progress after the transfer concluded",
       P::transfer_done},
      {"second completion",
       {ev(K::started, 1, "a"), ev(K::completed, 1, "b"), ev(K::completed, 1, "c")},
       pre + "Completed event is illegal here: completion only concludes an active or resumed transfer",
       P::transfer_done},
      {"completion after resume",
       {ev(K::started, 1, "a"), ev(K::interrupted, 1, "b"), ev(K::completed, 1, "c")},
       "",
       P::transfer_done},
      {"two progress events",
       {ev(K::started, 1, "a"), ev(K::progress, 1, "b"), ev(K::progress, 1, "b ")},
       "",
       P::downloading},
      {"progress without start",
       {ev(K::progress, 1, "a")},
       pre + "Progress event is illegal here: progress without a started event",
       P::queued},
      {"interrupt while interrupted",
       {ev(K::started, 1, "a"), ev(K::interrupted, 1, "b"), ev(K::interrupted, 1, "c")},
       pre + "Interrupted event is illegal here: interruption only interrupts an active transfer",
       P::interrupted},
      {"wrong attempt",
       {ev(K::started, 1, "a"), ev(K::progress, 2, "b")},
       pre + "Progress event is illegal here: event attempt does not match the running attempt",
       P::downloading},
      {"cancel before start", {ev(K::cancelled, 1, "a")}, "", P::cancelled},
  };
  // A new store for each case keeps rows apart, since all cases use the same download id and
  // mostly the same times.
  for (const auto& c : cases) {
    auto store = memory_store();
    // Stops before the last event. Writing i + 1 < size() avoids the unsigned wrap that size() - 1
    // would have on an empty list, but events.back() below still needs at least one event per
    // case.
    for (std::size_t i = 0; i + 1 < c.events.size(); ++i) {
      auto r = record_download_event(store, c.events[i]);
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    }
    const auto rows_before = query_text(store, "SELECT count(*) FROM download_events");
    auto last = record_download_event(store, c.events.back());
    if (c.outcome.empty()) {
      ASSERT_TRUE(last.has_value()) << c.name << ": " << last.error().message();
      EXPECT_EQ(last->kind, DownloadEventOutcome::Kind::recorded) << c.name;
      EXPECT_EQ(last->state.phase, c.phase) << c.name;
    } else {
      // A refusal must match the text exactly, leave the row count as it was and leave the state
      // readable. A refused first event leaves no rows, so the state is absent and is compared as
      // queued.
      ASSERT_FALSE(last.has_value()) << c.name;
      EXPECT_EQ(last.error().message(), c.outcome) << c.name;
      EXPECT_EQ(query_text(store, "SELECT count(*) FROM download_events"), rows_before) << c.name;
      auto state = get_download_state(store, "dl-1");
      ASSERT_TRUE(state.has_value()) << c.name;
      EXPECT_EQ(state->has_value() ? (*state)->phase : P::queued, c.phase) << c.name;
    }
  }
}

// Both variants use the same attempt and time, which is fine because neither gets stored. A path
// of two spaces shows that blank counts as missing, and the reset byte count shows that both
// fields are needed.
TEST(DownloadEvents, CompletedEventNeedsPathAndBytes) {
  auto store = memory_store();
  ASSERT_TRUE(record_download_event(store, ev(K::started, 1, "a")).has_value());
  auto blank = ev(K::completed, 1, "b");
  blank.stored_path = "  ";
  auto no_bytes = ev(K::completed, 1, "b");
  no_bytes.received_bytes.reset();
  for (const auto& e : {blank, no_bytes}) {
    auto r = record_download_event(store, e);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "download dl-1: Completed event is illegal here: the frozen schema requires storedPath and receivedBytes "
              "on download.completed");
  }
}

TEST(DownloadEvents, DuplicatesAndAppendChecks) {
  auto store = memory_store();
  auto first = record_download_event(store, ev(K::started, 1, "a"));
  ASSERT_TRUE(first.has_value());
  // Identical in download, attempt, kind and time, so it must come back as a duplicate with an
  // unchanged state and no second row.
  auto again = record_download_event(store, ev(K::started, 1, "a"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->kind, DownloadEventOutcome::Kind::duplicate);
  EXPECT_EQ(again->state, first->state);
  EXPECT_EQ(query_text(store, "SELECT count(*) FROM download_events"), "1");

  // The append on its own finds the stored row under the same identity.
  auto appended = append_download_event(store, ev(K::started, 1, "a"));
  ASSERT_TRUE(appended.has_value());
  EXPECT_TRUE(appended->already_present);
  // Id 1 is that of the row recorded at the top of the test, so the append returned the stored row
  // and not a new one.
  EXPECT_EQ(appended->event.event_id, 1);

  // A cancellation may open a history and its attempt isn't compared before a start, so the
  // sequence rules let attempt 0 through. The refusal comes from the field check in the append.
  auto zero = record_download_event(store, ev(K::cancelled, 0, "z", "dl-2"));
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message(), "invalid download event: attempt");

  auto big = ev(K::progress, 1, "p");
  // This is 2^63, one more than a signed 64-bit column can hold. The value used next, 2^63 - 1, is
  // the largest that is accepted.
  big.received_bytes = 9223372036854775808ull;
  auto refused = record_download_event(store, big);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "invalid persisted received bytes: 9223372036854775808");
  big.received_bytes = 9223372036854775807ull;
  // The same event with a smaller count is now recorded. Had the refused one left a row, this call
  // would find its identity and report a duplicate with the old count.
  auto stored = record_download_event(store, big);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->state.received_bytes, 9223372036854775807ull);

  auto v2 = ev(K::started, 1, "a", "dl-3");
  v2.schema_version = "0.2";
  auto unsupported = record_download_event(store, v2);
  ASSERT_FALSE(unsupported.has_value());
  EXPECT_EQ(unsupported.error().message(), "unsupported download event schema version 0.2");
  // No state and no transfer: the unsupported event left nothing behind for this download.
  EXPECT_EQ(get_download_state(store, "dl-3")->has_value(), false);
  EXPECT_EQ(completed_transfer(store, "dl-3")->has_value(), false);
}

// Follows one download through an interrupted first attempt and a completed second one, to show
// which values survive a restart and which event each part of the transfer comes from.
TEST(DownloadEvents, StoredPathFollowsTheLatestEventAndTheTransfer) {
  auto store = memory_store();
  // The id contains a colon, the separator used in the staging key, and is expected to appear
  // there unchanged.
  auto s1 = ev(K::started, 1, "2026-01-01T00:00:00.000Z", "a:b");
  s1.stored_path = "/tmp/part1";
  // The quotation marks must survive being encoded as JSON text in the url_chain column and
  // decoded again.
  s1.url_chain = std::vector<std::string>{"https://a.test/", "https://b.test/\"x\""};
  auto i1 = ev(K::interrupted, 1, "2026-01-01T00:00:01.000Z", "a:b");
  auto s2 = ev(K::started, 2, "2026-01-01T00:00:02.000Z", "a:b");
  // Differs from the first event's source so that the final comparison can tell which of the two
  // the transfer reports.
  s2.source_url = "https://other.test/";
  auto c2 = ev(K::completed, 2, "2026-01-01T00:00:03.000Z", "a:b");
  c2.suggested_file_name = "file.zip";
  for (const auto& e : {s1, i1, s2}) ASSERT_TRUE(record_download_event(store, e).has_value());
  // The second start has no path, so the one given by attempt 1 is gone from the state, not
  // carried over.
  EXPECT_EQ(get_download_state(store, "a:b")->value().stored_path, std::nullopt);
  EXPECT_EQ(completed_transfer(store, "a:b")->has_value(), false);
  ASSERT_TRUE(record_download_event(store, c2).has_value());
  auto state = get_download_state(store, "a:b")->value();
  EXPECT_EQ(state.stored_path, "/downloads/file.zip");
  EXPECT_EQ(state.attempt, 2u);

  auto t = completed_transfer(store, "a:b");
  ASSERT_TRUE(t.has_value());
  ASSERT_TRUE(t->has_value());
  // Source and chain are those of the first event, while path, file name, byte count and the time
  // in the key are those of the completed one.
  EXPECT_EQ(**t, (CompletedTransfer{"stg1:a:b:2026-01-01T00:00:03.000Z", "a:b", "/downloads/file.zip",
                                    "https://example.test/file", *s1.url_chain, "file.zip", 100}));
}

// Inserts rows with plain SQL, bypassing the checks made on recording, to show that reading and
// folding detect bad data on their own.
TEST(DownloadEvents, BrokenStoredHistoriesAndRows) {
  auto store = memory_store();
  // Written around the rules: progress after a cancel.
  exec_ok(store,
          "INSERT INTO download_events (download_id, attempt, kind, source_url, occurred_at) VALUES "
          "('d', 1, 'started', 'u', 'a'), ('d', 1, 'cancelled', 'u', 'b'), ('d', 1, 'progress', 'u', 'c')");
  auto state = get_download_state(store, "d");
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error().message(),
            "download d: Progress event is illegal here: history holds events after a terminal fact");
  // The stored history is folded before the new event is judged, so the result is Illegal for the
  // history and not Terminal for the event. The time "z" is not in the history, which keeps the
  // duplicate lookup from matching first.
  auto more = record_download_event(store, ev(K::progress, 1, "z", "d"));
  ASSERT_FALSE(more.has_value());
  EXPECT_TRUE(more.error().is<DownloadEventError::Illegal>());

  // With CHECK constraints ignored, the insert below can store a kind word that the reader doesn't
  // know.
  exec_ok(store, "PRAGMA ignore_check_constraints = ON");
  exec_ok(store,
          "INSERT INTO download_events (download_id, attempt, kind, source_url, occurred_at) VALUES "
          "('e', 1, 'begun', 'u', 'a')");
  EXPECT_EQ(load_download_history(store, "e").error().message(), "invalid persisted download event kind: begun");
  // The chain is valid JSON, but its element is a number where a string is expected, so decoding
  // it fails.
  exec_ok(store,
          "INSERT INTO download_events (download_id, attempt, kind, source_url, url_chain, occurred_at) "
          "VALUES ('f', 1, 'started', 'u', '[1]', 'a')");
  EXPECT_TRUE(load_download_history(store, "f").error().is<BdlError::Json>());
}

}  // namespace
}  // namespace qor::bdl
