/*
 * Pins the exact bytes of the state documents, key order included, and then parses the active and
 * pending texts back. The snapshot has no reader here, so it is checked as compact text and by
 * looking up keys.
 */
#include "distribution/documents.h"

#include <gtest/gtest.h>

#include <string>

namespace qor::dist::documents_write_test {
namespace {

using support::json::Value;

TEST(StateDocuments, WritersAndReadersAgree) {
  EXPECT_EQ(write_marker_text(new_marker()), R"({"schemaVersion":"0.1","product":"QOR"})");
  EXPECT_EQ(write_marker_text(new_marker()).size(), 39u);

  // Each manifest name is 64 characters long, built here from one repeated letter.
  const Active a{"0.1", std::string(64, 'a'), std::string(64, 'a')};
  const std::string at = write_active_text(a);
  EXPECT_EQ(at, R"({"schemaVersion":"0.1","hostManifest":")" + std::string(64, 'a') + R"(","wykManifest":")" +
                    std::string(64, 'a') + R"("})");
  const auto back = parse_active(at);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->wyk_manifest, a.wyk_manifest);

  // The quote inside the manifest name tests escaping: the four characters m"id are written with a
  // backslash and must come back as four.
  const Pending p{"0.1", "m\"id", "staged", true};
  const std::string pt = write_pending_text(p);
  EXPECT_EQ(pt, R"({"schemaVersion":"0.1","manifest":"m\"id","state":"staged","requested":true})");
  const auto pb = parse_pending(pt);
  ASSERT_TRUE(pb);
  EXPECT_EQ(pb->manifest, "m\"id");
  EXPECT_TRUE(pb->requested);
}

TEST(StateDocuments, SnapshotKeepsEveryKey) {
  Snapshot s;
  s.host_version = "1.4.0";
  s.wyk_version = "2.1.0";
  s.runtime_version = "33.2.1";
  // Nothing optional has been set yet, so three keys must appear as null rather than vanish.
  EXPECT_EQ(support::json::write_compact(snapshot_value(s)),
            R"({"schemaVersion":"0.1","hostVersion":"1.4.0","wykVersion":"2.1.0","runtimeVersion":"33.2.1",)"
            R"("pending":null,"targetWykVersion":null,"rollbackAvailable":false,"pendingManifestId":null})");
  s.pending = "staged";
  s.target_wyk_version = "2.2.0";
  s.pending_manifest_id = "id";
  s.rollback_available = true;
  const Value v = snapshot_value(s);
  EXPECT_EQ(v["pending"], "staged");
  EXPECT_EQ(v["rollbackAvailable"], true);
}

}  // namespace
}  // namespace qor::dist
