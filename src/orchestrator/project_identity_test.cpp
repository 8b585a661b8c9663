// Project identities: every spelling of one folder gives one text, the error
// texts, and the stored form's reader.

#include "orchestrator/project_identity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "support/digest.h"
#include "tests/support/temp_dir.h"

namespace qor::orchestrator::project_identity_test {
namespace {

namespace fs = std::filesystem;

TEST(ProjectIdentity, OneTextForEverySpelling) {
  test_support::TempDir dir;
  dir.write("Project/Assets/a.txt", "");
  // Resolved first, because the temporary folder may itself be reached through a link, and the
  // expected text must start from the final path.
  const std::string root = fs::canonical(dir.path()).string();
  std::string windows_form = root + "/Project";
  // The expected digest is built by hand: "/tmp/x/Project" is hashed as "\tmp\x\Project".
  std::ranges::replace(windows_form, '/', '\\');
  const std::string expected = "sha256:" + support::sha256_hex(windows_form);
  fs::create_directory_symlink(dir / "Project", dir / "link");
  // A relative target counts from the folder the link is in, so this one leads to Assets inside
  // the project, not to the project.
  fs::create_directory_symlink("Project/Assets", dir / "relative-link");

  // The working directory belongs to the whole process. It is put back before the first assertion,
  // since a failing ASSERT returns at once and would leave later tests running in this folder.
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  const auto relative = canonical_project_identity("Project");
  const auto dotted = canonical_project_identity("./Project/Assets/..");
  fs::current_path(previous);
  ASSERT_TRUE(relative);
  EXPECT_EQ(*relative, expected);
  EXPECT_EQ(dotted.value(), expected);

  for (const std::string& spelling : {root + "/Project", root + "/Project/", root + "//Project/Assets/..",
                                     (dir / "link").string(), (dir / "link/").string()}) {
    const auto identity = canonical_project_identity(spelling);
    ASSERT_TRUE(identity) << spelling;
    EXPECT_EQ(*identity, expected) << spelling;
  }
  // Another folder, or the same name elsewhere, is another project.
  EXPECT_NE(canonical_project_identity((dir / "relative-link").string()).value(), expected);
  // Same folder name and same content as the first project; the path alone makes the identities
  // differ.
  dir.write("copy/Project/Assets/a.txt", "");
  EXPECT_NE(canonical_project_identity((dir / "copy/Project").string()).value(), expected);
}

// A held folder's identity is the folder's, not its name's: the name
// opened through a link that is then pointed at another project, or the
// folder renamed, it stays the folder's own path's; once no path leads to
// it, there is none.
TEST(ProjectIdentity, AHeldFolderIsItsOwnWhateverItsNameLeadsTo) {
  test_support::TempDir dir;
  dir.write("Kitsune.real/Assets/a.txt", "");
  dir.write("Fox/Assets/b.txt", "");
  fs::create_directory_symlink(dir / "Kitsune.real", dir / "Kitsune");
  const std::string real = canonical_project_identity((dir / "Kitsune.real").string()).value();
  // Opened through the link, so the name used here and the folder's own path differ from the
  // start.
  auto held = support::BeneathDir::open_root(support::RootName::named(dir / "Kitsune"));
  ASSERT_TRUE(held);
  EXPECT_EQ(held_project_identity(*held).value(), real);

  // The name now leads to Fox while `held` stays open on Kitsune.real: the held identity must not
  // change, and the one taken by name must.
  fs::remove(dir / "Kitsune");
  fs::create_directory_symlink(dir / "Fox", dir / "Kitsune");
  EXPECT_EQ(held_project_identity(*held).value(), real);
  EXPECT_NE(canonical_project_identity((dir / "Kitsune").string()).value(), real);

  // A rename does change the identity, as the path is what gets hashed. The expected value is
  // therefore taken afresh from the new place instead of from `real`.
  fs::rename(dir / "Kitsune.real", dir / "moved");
  EXPECT_EQ(held_project_identity(*held).value(), canonical_project_identity((dir / "moved").string()).value());

  // The open handle outlives the folder's name, so asking still works but finds no path to hash.
  fs::remove_all(dir / "moved");
  const auto gone = held_project_identity(*held);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, ProjectIdentityError::Kind::unresolvable);
}

TEST(ProjectIdentity, ErrorTexts) {
  test_support::TempDir dir;
  const auto missing = canonical_project_identity((dir / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ProjectIdentityError::Kind::unresolvable);
  EXPECT_EQ(missing.error().text(), "project path could not be resolved: No such file or directory (os error 2)");
  // The length 2 is needed: built from the bare literal, the string would end at the NUL and be
  // empty, and the path would name the existing temporary folder and resolve.
  const auto nul = canonical_project_identity(std::string(dir.path().string() + std::string("\0x", 2)));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().text(), "project path could not be resolved: Invalid argument (os error 22)");

  // A folder whose resolved name is not UTF-8.
  fs::create_directory(dir / "bad\xff");
  // The byte 0xff occurs nowhere in valid UTF-8. The folder has to exist, or resolution would fail
  // first and the encoding check would not be reached.
  const auto not_unicode = canonical_project_identity((dir / "bad\xff").string());
  ASSERT_FALSE(not_unicode);
  EXPECT_EQ(not_unicode.error().text(), "project path is not valid Unicode");

  const ProjectIdentityError invalid{ProjectIdentityError::Kind::invalid_digest, {}};
  EXPECT_EQ(invalid.text(), "project identity digest is invalid");
  // The kind becomes invalid_input even though the cause was a missing folder; only the message
  // still tells which.
  const IoError io = identity_error_to_io_error(missing.error());
  EXPECT_EQ(io.kind, IoErrorKind::invalid_input);
  EXPECT_EQ(io.message, "project path could not be resolved: No such file or directory (os error 2)");
}

TEST(ProjectIdentity, StoredForm) {
  // 10 digits, 6 lowercase and 6 uppercase letters make 22, and 42 zeros fill up to 64.
  const std::string digits = "0123456789abcdefABCDEF" + std::string(42, '0');
  EXPECT_EQ(parse_sha256_identity("sha256:" + digits).value(), "sha256:0123456789abcdefabcdef" + std::string(42, '0'));
  EXPECT_EQ(parse_sha256_identity("sha256:" + std::string(64, 'A')).value(), "sha256:" + std::string(64, 'a'));
  // The text ending in "g" has the right size and fails only at its last digit. The one with a
  // leading space has 8 + 63 = 71 characters, also the right size, so the prefix check has to
  // refuse it.
  for (const std::string& bad : {std::string("sha256:") + std::string(63, 'a'),
                                 std::string("sha256:") + std::string(65, 'a'),
                                 std::string("SHA256:") + std::string(64, 'a'),
                                 std::string("sha256:") + std::string(63, 'a') + "g",
                                 std::string(" sha256:") + std::string(63, 'a'), std::string("")}) {
    const auto r = parse_sha256_identity(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "project identity digest is invalid") << bad;
  }
}

}  // namespace
}  // namespace qor::orchestrator::project_identity_test
