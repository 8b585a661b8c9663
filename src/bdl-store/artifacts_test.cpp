// Registration of sightings and the inspection verdict state machine.

#include "bdl-store/artifacts.h"

#include <gtest/gtest.h>

#include <vector>

#include "bdl-store/bdl_test_util.h"

namespace qor::bdl::artifacts_test {
namespace {

using testing::memory_store;
using testing::query_text;
using S = ArtifactInspectionState;

// Gives a valid identity only when `c` is a digit or a lowercase letter from a to f. Different
// characters stand for different artifacts.
std::string sha(char c) { return "sha256:" + std::string(64, c); }

// Name, download and time are fixed, so a test varies only the identity and the size.
ArtifactSighting sighting(const std::string& id, std::int64_t size) {
  return ArtifactSighting{id, size, "pack.zip", "dl-1", "2026-01-01T00:00:00.000Z"};
}

TEST(LocalArtifacts, RegistrationKeepsTheFirstSighting) {
  auto store = memory_store();
  auto first = register_local_artifact(store, sighting(sha('a'), 10));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_FALSE(first->already_present);
  EXPECT_EQ(first->artifact.inspection_state, S::untrusted);
  EXPECT_EQ(first->artifact.download_id, "dl-1");

  // Same identity and size, but another name, no download and a later time. The equality check
  // below shows that none of these replaced the first sighting's values.
  auto again = register_local_artifact(
      store, ArtifactSighting{sha('a'), 10, "other.zip", std::nullopt, "2027-01-01T00:00:00.000Z"});
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->already_present);
  EXPECT_EQ(again->artifact, first->artifact);

  // One byte more under the same identity is a contradiction, not an update, and the stored row
  // must survive it.
  auto other_size = register_local_artifact(store, sighting(sha('a'), 11));
  ASSERT_FALSE(other_size.has_value());
  EXPECT_EQ(other_size.error().message(),
            "invalid persisted artifact size: sha256 " + sha('a') + " recorded 10 bytes, sighting reports 11");
  EXPECT_EQ(get_local_artifact(store, sha('a'))->value(), first->artifact);

  // Zero is the smallest size accepted and -1 the first one refused, both with identities the
  // store has not seen.
  EXPECT_TRUE(register_local_artifact(store, sighting(sha('0'), 0)).has_value());
  auto negative = register_local_artifact(store, sighting(sha('1'), -1));
  ASSERT_FALSE(negative.has_value());
  EXPECT_EQ(negative.error().message(), "invalid persisted artifact size: -1");
  // The two rows are those of 'a' and '0'. The refused sightings added none.
  EXPECT_EQ(query_text(store, "SELECT count(*) FROM local_artifacts"), "2");
}

TEST(LocalArtifacts, MalformedIdentitiesAreRefused) {
  auto store = memory_store();
  // Each identity breaks one rule: total length 70, total length 72, uppercase digits, an
  // uppercase prefix, and a last character that is not hexadecimal although the length is the
  // correct 71.
  for (const std::string& id :
       {"sha256:" + std::string(63, 'a'), "sha256:" + std::string(65, 'a'), "sha256:" + std::string(64, 'A'),
        "SHA256:" + std::string(64, 'a'), std::string("sha256:") + std::string(63, 'a') + "g"}) {
    auto r = register_local_artifact(store, sighting(id, 1));
    ASSERT_FALSE(r.has_value()) << id;
    // The kind is asserted first because the next line reads the error as a CorruptValue.
    ASSERT_TRUE(r.error().is<BdlError::CorruptValue>());
    EXPECT_EQ(r.error().as<BdlError::CorruptValue>().field, "artifact identity");
  }
  EXPECT_EQ(query_text(store, "SELECT count(*) FROM local_artifacts"), "0");
  // A well-formed identity without a row is a successful, empty answer, not an error.
  EXPECT_FALSE(get_local_artifact(store, sha('f'))->has_value());
}

// Each row: a path of verdicts applied from untrusted; the last one's outcome.
struct VerdictCase {
  // Verdicts that must all succeed during set-up. The last one is the state the tested move starts
  // from, and an empty list leaves the artifact untrusted.
  std::vector<S> before;
  S to;
  // False means the move must fail as InvalidTransition and leave the row as it was.
  bool ok;
};

TEST(LocalArtifacts, VerdictTransitions) {
  // All four targets are tried from untrusted and from inspected. For the final states two moves
  // each are tried, including the move to the same state.
  const std::vector<VerdictCase> cases = {
      {{}, S::inspected, true},
      {{}, S::rejected, true},
      {{}, S::admitted, false},
      {{}, S::untrusted, false},
      {{S::inspected}, S::admitted, true},
      {{S::inspected}, S::rejected, true},
      {{S::inspected}, S::inspected, false},
      {{S::inspected}, S::untrusted, false},
      {{S::inspected, S::admitted}, S::rejected, false},
      {{S::inspected, S::admitted}, S::admitted, false},
      {{S::rejected}, S::inspected, false},
      {{S::rejected}, S::rejected, false},
  };
  for (const auto& c : cases) {
    // A new store for each case, since a final state left by one case could not be undone for the
    // next.
    auto store = memory_store();
    ASSERT_TRUE(register_local_artifact(store, sighting(sha('b'), 5)).has_value());
    // Supplies a reason exactly when the verdict is a rejection. Otherwise the reason rules would
    // refuse the call before the transition was judged.
    auto reason = [](S s) { return s == S::rejected ? std::optional<std::string>("bad") : std::nullopt; };
    for (S s : c.before) ASSERT_TRUE(set_artifact_verdict(store, sha('b'), s, "t0", reason(s)).has_value());
    // Taken after the set-up verdicts, so it is the row a refused move has to preserve.
    const auto before = get_local_artifact(store, sha('b'))->value();
    auto r = set_artifact_verdict(store, sha('b'), c.to, "t1", reason(c.to));
    const std::string label =
        std::string(inspection_state_word(before.inspection_state)) + "->" + std::string(inspection_state_word(c.to));
    EXPECT_EQ(r.has_value(), c.ok) << label;
    if (!c.ok) {
      ASSERT_TRUE(r.error().is<BdlError::InvalidTransition>()) << label;
      EXPECT_EQ(r.error().message(), "artifact " + sha('b') + " cannot transition from " +
                                         std::string(inspection_state_word(before.inspection_state)) + " to " +
                                         std::string(inspection_state_word(c.to)));
      // Whole-row equality also catches a refused move that wrote only its time "t1" or its
      // reason.
      EXPECT_EQ(get_local_artifact(store, sha('b'))->value(), before) << label;
    } else {
      EXPECT_EQ(r->inspection_state, c.to);
    }
  }
}

TEST(LocalArtifacts, VerdictTimesAndReasons) {
  auto store = memory_store();
  ASSERT_TRUE(register_local_artifact(store, sighting(sha('c'), 5)).has_value());
  ASSERT_TRUE(set_artifact_verdict(store, sha('c'), S::inspected, "2026-02-02T00:00:00.000Z", std::nullopt));
  // Passes a time on purpose: admission must keep the time recorded at inspection.
  auto admitted = set_artifact_verdict(store, sha('c'), S::admitted, "ignored", std::nullopt);
  ASSERT_TRUE(admitted.has_value());
  EXPECT_EQ(admitted->inspected_at, "2026-02-02T00:00:00.000Z");
  EXPECT_EQ(admitted->rejection_reason, std::nullopt);

  ASSERT_TRUE(register_local_artifact(store, sighting(sha('d'), 5)).has_value());
  // An empty reason is still a reason. It is accepted and comes back as an empty string, not as an
  // absent value.
  auto rejected = set_artifact_verdict(store, sha('d'), S::rejected, "2026-03-03T00:00:00.000Z", std::string());
  ASSERT_TRUE(rejected.has_value());
  EXPECT_EQ(rejected->rejection_reason, "");
  EXPECT_EQ(rejected->inspected_at, "2026-03-03T00:00:00.000Z");

  // 'e' was never registered. Getting the reason error instead of the unknown artifact error shows
  // that the verdict's own rules are checked first.
  auto no_reason = set_artifact_verdict(store, sha('e'), S::rejected, std::nullopt, std::nullopt);
  ASSERT_FALSE(no_reason.has_value());
  EXPECT_EQ(no_reason.error().message(), "invalid download event: rejection without a reason is not an honest verdict");
  auto stray = set_artifact_verdict(store, sha('e'), S::inspected, std::nullopt, "why");
  ASSERT_FALSE(stray.has_value());
  EXPECT_EQ(stray.error().message(), "invalid download event: rejection reason only applies to rejections");
  // With nothing wrong in the verdict itself, the lookup is reached and the missing row is
  // reported.
  auto unknown = set_artifact_verdict(store, sha('e'), S::inspected, std::nullopt, std::nullopt);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "unknown local artifact " + sha('e'));
}

TEST(LocalArtifacts, CorruptStoredRowsAreRefused) {
  auto store = memory_store();
  ASSERT_TRUE(register_local_artifact(store, sighting(sha('a'), 5)).has_value());
  // Makes SQLite skip CHECK constraints on writes, so that values the schema may forbid can be
  // planted for the reads below.
  testing::exec_ok(store, "PRAGMA ignore_check_constraints = ON");
  // Only the capital letter is wrong, which shows that the state word is compared
  // case-sensitively.
  testing::exec_ok(store, "UPDATE local_artifacts SET inspection_state = 'Admitted'");
  auto r = get_local_artifact(store, sha('a'));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid persisted artifact inspection state: Admitted");
  // Restoring the state word leaves the negative size as the only fault in the row.
  testing::exec_ok(store, "UPDATE local_artifacts SET inspection_state = 'admitted', size_bytes = -3");
  r = get_local_artifact(store, sha('a'));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid persisted artifact size: -3");
}

}  // namespace
}  // namespace qor::bdl
