// The probe the job execution face builds: always available, and it hands
// the orchestrator's drafts through.

#include "provider-host/faces/identity_probe.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tests/support/source_texts.h"

namespace qor::host::identity_probe_test {
namespace {

TEST(HostIdentityProbe, AvailableAndProbing) {
  test_support::TempDir dir;
  test_support::write_file(dir / "P/ProjectSettings/ProjectVersion.txt", "m_EditorVersion: 2022.3.22f1\n");
  const auto probe = new_project_identity_probe(
      std::make_shared<support::ManualClock>(support::SystemTime{std::chrono::milliseconds(1000)}), 7);
  EXPECT_TRUE(probe->is_available());
  const auto first = probe->probe_project_identity(support::testing::SourceTexts::request((dir / "P").string()));
  EXPECT_EQ(first.origin.project_name, "P");
  EXPECT_EQ(first.origin.qor_identity_status, orchestrator::QorIdentityStatus::absent);
  EXPECT_EQ(first.environment.unity_version_constraint, "2022.3.22f1");
  EXPECT_EQ(first.exported_at, "1970-01-01T00:00:01.000Z");
  EXPECT_NE(probe->probe_project_identity(support::testing::SourceTexts::request((dir / "P").string())).draft_id, first.draft_id);
}

}  // namespace
}  // namespace qor::host::identity_probe_test
