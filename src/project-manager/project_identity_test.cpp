// The project identity file: marking, note changes, the documents it refuses
// to touch, and a note change cut short by a crash.
#include "project-manager/project_identity.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include "project-manager/project_state_test_util.h"

namespace qor::pm::project_identity_test {
namespace {

namespace fs = std::filesystem;
using testing::TempProject;

constexpr std::string_view kMarkedAt = "2024-01-01T00:00:00.000Z";

template <class Alt>
bool note_error_is(const std::expected<QorProjectIdentityV1, IdentityNoteError>& r) {
  return !r && std::holds_alternative<Alt>(r.error().value);
}

TEST(ProjectIdentity, UnmarkedProject) {
  TempProject dir;
  EXPECT_EQ(read_project_identity(dir.root()).kind, ProjectIdentityState::Kind::absent);
  EXPECT_TRUE(note_error_is<IdentityNoteError::NotMarked>(set_project_identity_note(dir.root(), "hi")));
  EXPECT_FALSE(fs::exists(dir.project()));

  const auto marked = mark_project_identity(dir.root(), kMarkedAt);
  ASSERT_TRUE(marked) << marked.error().message;
  EXPECT_EQ(*marked, (QorProjectIdentityV1{1, std::string(kMarkedAt), std::nullopt}));
  EXPECT_EQ(testing::read_file(dir.qor("project.json")), testing::kIdentityText);
}

TEST(ProjectIdentity, NoteSetAndCleared) {
  TempProject dir;
  // Written by hand without the note key, with a key this reader does not know.
  testing::write_file(dir.qor("project.json"),
                      "{\"identityVersion\": 1, \"origin\": {\"copiedFrom\": \"x\"}, \"markedAt\": \"2024-01-01T00:00:00.000Z\"}");
  const auto read = read_project_identity(dir.root());
  ASSERT_EQ(read.kind, ProjectIdentityState::Kind::present);
  EXPECT_EQ(read.document->note, std::nullopt);

  const auto set = set_project_identity_note(dir.root(), "hi");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->note, "hi");
  EXPECT_EQ(testing::read_file(dir.qor("project.json")),
            "{\n  \"identityVersion\": 1,\n  \"markedAt\": \"2024-01-01T00:00:00.000Z\",\n  \"note\": \"hi\"\n}");

  ASSERT_TRUE(set_project_identity_note(dir.root(), std::nullopt));
  EXPECT_EQ(testing::read_file(dir.qor("project.json")), testing::kIdentityText);

  // Marking again keeps the note and replaces markedAt.
  ASSERT_TRUE(set_project_identity_note(dir.root(), "keep me"));
  const auto remarked = mark_project_identity(dir.root(), "2025-02-02T00:00:00.000Z");
  ASSERT_TRUE(remarked);
  EXPECT_EQ(*remarked, (QorProjectIdentityV1{1, "2025-02-02T00:00:00.000Z", "keep me"}));
  EXPECT_EQ(*read_project_identity(dir.root()).document, *remarked);
  // Nothing but the identity is left in the folder: no temporary files.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.project() / ".qor")) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(ProjectIdentity, UnreadableFilesAreLeftAloneByNotesAndReplacedByMarking) {
  const std::string documents[] = {
      "{\n  \"identityVersion\": 2,\n  \"markedAt\": \"2024-01-01T00:00:00.000Z\",\n  \"note\": \"mine\"\n}",
      // The work-project record kept under the same name.
      R"({"id":"wp-1","root":"/projects/avatar"})",
  };
  for (const std::string& document : documents) {
    TempProject dir;
    testing::write_file(dir.qor("project.json"), document);
    EXPECT_EQ(read_project_identity(dir.root()).kind, ProjectIdentityState::Kind::unreadable) << document;
    EXPECT_TRUE(note_error_is<IdentityNoteError::Unreadable>(set_project_identity_note(dir.root(), "hi")));
    EXPECT_EQ(testing::read_file(dir.qor("project.json")), document);

    const auto marked = mark_project_identity(dir.root(), kMarkedAt);
    ASSERT_TRUE(marked);
    EXPECT_EQ(testing::read_file(dir.qor("project.json")), testing::kIdentityText);
  }
}

TEST(ProjectIdentity, WriteFailureIsReported) {
  TempProject dir;
  fs::create_directories(dir.qor("project.json"));  // a folder in the file's place
  const auto marked = mark_project_identity(dir.root(), kMarkedAt);
  ASSERT_FALSE(marked);
  EXPECT_EQ(marked.error().code, EISDIR);
  EXPECT_TRUE(fs::is_directory(dir.qor("project.json")));
}

// A writer killed part way through a note change, and every read while it
// writes, finds a whole identity.
TEST(ProjectIdentity, NoteChangesSurviveAKilledWriter) {
  TempProject dir;
  ASSERT_TRUE(mark_project_identity(dir.root(), kMarkedAt));
  for (int round = 0; round < 10; ++round) {
    const pid_t child = ::fork();
    if (child == 0) {
      const std::string notes[] = {"short", std::string(1500, 'n') + " a long note"};
      for (unsigned i = 0;; ++i) (void)set_project_identity_note(dir.root(), notes[i % 2]);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20 + 7 * round);
    int torn = 0;
    while (std::chrono::steady_clock::now() < until) {
      if (read_project_identity(dir.root()).kind != ProjectIdentityState::Kind::present) ++torn;
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(torn, 0) << "round " << round;
    const auto after = read_project_identity(dir.root());
    ASSERT_EQ(after.kind, ProjectIdentityState::Kind::present) << "round " << round;
    EXPECT_EQ(after.document->marked_at, kMarkedAt);
  }
}

}  // namespace
}  // namespace qor::pm
