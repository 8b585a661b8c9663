// Preview path texts, the previews a line offers, and the checks of one
// preview file in a temporary work project.

#include "orchestrator/wyk_production/previews.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "orchestrator/wyk_production/line_fixture_test_util.h"
#include "orchestrator/wyk_production/line_store.h"
#include "support/json/json.h"
#include "tests/support/temp_dir.h"

namespace qor::orchestrator::wyk_production_previews_test {
namespace {

namespace fs = std::filesystem;

// Tests preview handling in layers: the path text alone, the list a line offers, the metadata
// check on a project folder, and the complete read of a stored line's preview. The complete read
// loads the line, looks for the text among the offered ones, opens the project, checks the file
// and only then reads bytes, so the error code shows which stage refused. `kPng` is the eight-byte
// signature the read looks for; the tests pad it to reach exact sizes.
const std::string kPng("\x89PNG\r\n\x1a\n", 8);

TEST(PreviewPath, Rule) {
  const std::string prefix = ".qor/previews/";
  // 512 bytes in all: the prefix, "f/", a file name and ".png".
  const std::string at_limit = prefix + "f/" + std::string(512 - prefix.size() - 2 - 4, 'a') + ".png";
  // The prefix takes 14 bytes, so the name has 512 - 14 - 2 - 4 = 492 letters. Without this
  // assertion a slip in the sum would leave the limit itself untested.
  ASSERT_EQ(at_limit.size(), 512u);
  // The text is split at the first "/" after the prefix. "a/b/c.png" therefore has the file name
  // "b/c.png", refused for its "/", and "avatar_front.png" has no folder at all. "..", "." and
  // ".png" fail because a segment may not begin with a dot, and "é" fails because its bytes are
  // not ASCII.
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {".qor/previews/scan-2/avatar_front.png", true},
      {".qor/previews/_/-.png", true},
      {".qor/previews/a.b/c.d.png", true},
      {at_limit, true},
      {prefix + "f/" + std::string(512 - prefix.size() - 2 - 4 + 1, 'a') + ".png", false},  // 513 bytes
      {".qor/previews/scan-2/avatar_front.png/", false},
      {".qor/previews/avatar_front.png", false},
      {".qor/previews/a/b/c.png", false},
      {".qor/previews//c.png", false},
      {".qor/previews/a/.png", false},
      {".qor/previews/a/x.PNG", false},
      {".qor/previews/a\\x.png", false},
      {".qor\\previews\\a\\x.png", false},
      {".qor/previews/../x.png", false},
      {".qor/previews/./x.png", false},
      {".qor/previews/a/x .png", false},
      {".qor/previews/a/é.png", false},
      {"/.qor/previews/a/x.png", false},
      {"Assets/.qor/previews/a/x.png", false},
      {".qor/previews/a/x.png\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_preview_path(c.text), c.valid) << c.text;
}

TEST(PreviewPath, OfferedByALine) {
  ProductionRun line;
  // The middle prefab gets no preview and must add nothing to the list.
  line.prefabs.resize(3);
  line.prefabs[0].preview = ".qor/previews/c/p0.png";
  line.prefabs[2].preview = ".qor/previews/c/shared.png";
  // A numeric path, an object without a path and a bare string are skipped one by one; the valid
  // entry after them must still be found.
  line.result = *support::json::parse(
      R"({"facts":{"previews":[{"path":".qor/previews/c/shared.png"},{"path":5},{"name":"x"},"bare",)"
      R"({"path":".qor/previews/c/f1.png","kind":"front"}]}})");
  // Entries from the facts come first, then those of the prefabs. "shared.png" is named by both
  // and so appears twice.
  EXPECT_EQ(previews_from_facts(line),
            (std::vector<std::string>{".qor/previews/c/shared.png", ".qor/previews/c/f1.png", ".qor/previews/c/p0.png",
                                      ".qor/previews/c/shared.png"}));
  // Without facts, or with previews that are not a list, the prefabs still offer theirs.
  for (const char* result : {R"({})", R"(null)", R"({"facts":{"previews":{"path":"x"}}})", R"({"facts":[]})"}) {
    line.result = *support::json::parse(result);
    EXPECT_EQ(previews_from_facts(line),
              (std::vector<std::string>{".qor/previews/c/p0.png", ".qor/previews/c/shared.png"}))
        << result;
  }
  EXPECT_TRUE(previews_from_facts(ProductionRun{}).empty());
}

// Gives each test its own temporary folder with an empty preview folder `c` in the project. Tests
// add the files they need before calling the check.
class BoundedPreview : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  fs::path project = dir / "project";

  void SetUp() override { fs::create_directories(project / ".qor/previews/c"); }
  // Needs an error whose parameters are set and hold a string under "detail".
  std::string detail(const AppErrorV1& error) const { return std::get<std::string>(error.params->at("detail")); }
  // The project as its caller opens it.
  support::BeneathDir opened(const fs::path& root) const {
    // The result is dereferenced at once, so `root` must exist before this is called.
    return *support::BeneathDir::open_root(support::RootName::named(root));
  }
};

TEST_F(BoundedPreview, FileChecks) {
  // Exactly at the limit: 8 signature bytes and 655,352 of padding make 655,360.
  dir.write("project/.qor/previews/c/ok.png", kPng + std::string(MAX_PREVIEW_BYTES - kPng.size(), 'x'));
  // One byte more, 655,361, is refused from the file's size alone.
  dir.write("project/.qor/previews/c/big.png", kPng + std::string(MAX_PREVIEW_BYTES - kPng.size() + 1, 'x'));
  dir.write("project/.qor/previews/c/empty.png", "");
  dir.write("project/.qor/previews/c/short.png", "\x89PNG");  // content is not judged here
  fs::create_directory(project / ".qor/previews/c/folder.png");
  // The target is a valid preview, so a refusal shows that the link itself was examined and not
  // the file behind it.
  fs::create_symlink(project / ".qor/previews/c/ok.png", project / ".qor/previews/c/link.png");
  // A FIFO is not a regular file. The check reads only its status, so having no writer does not
  // matter.
  ASSERT_EQ(::mkfifo((project / ".qor/previews/c/fifo.png").c_str(), 0600), 0);

  const support::BeneathDir root = opened(project);
  const auto ok = read_bounded_preview(root, ".qor/previews/c/ok.png");
  // `detail(ok.error())` is evaluated only when the assertion fails; on success there is no error
  // to read.
  ASSERT_TRUE(ok) << detail(ok.error());
  EXPECT_EQ(*ok, project / ".qor/previews/c/ok.png");
  EXPECT_TRUE(read_bounded_preview(root, ".qor/previews/c/short.png"));

  // A missing file and a missing folder give the same system error, with the text naming the path
  // asked for. "ok.PNG" fails on its spelling before the disk is looked at.
  const struct {
    const char* text;
    const char* code;
    std::string detail;
  } cases[] = {
      {".qor/previews/c/big.png", "qor.wyk_production.preview_unusable",
       "A preview is not a bounded image file: .qor/previews/c/big.png"},
      {".qor/previews/c/empty.png", "qor.wyk_production.preview_unusable",
       "A preview is not a bounded image file: .qor/previews/c/empty.png"},
      {".qor/previews/c/folder.png", "qor.wyk_production.preview_unusable",
       "A preview is not a bounded image file: .qor/previews/c/folder.png"},
      {".qor/previews/c/link.png", "qor.wyk_production.preview_unusable",
       "A preview is not a bounded image file: .qor/previews/c/link.png"},
      {".qor/previews/c/fifo.png", "qor.wyk_production.preview_unusable",
       "A preview is not a bounded image file: .qor/previews/c/fifo.png"},
      {".qor/previews/c/missing.png", "qor.wyk_production.preview_missing",
       ".qor/previews/c/missing.png: No such file or directory (os error 2)"},
      {".qor/previews/gone/x.png", "qor.wyk_production.preview_missing",
       ".qor/previews/gone/x.png: No such file or directory (os error 2)"},
      {".qor/previews/c/ok.PNG", "qor.wyk_production.preview_invalid",
       "A preview path is outside the work project's preview folder: .qor/previews/c/ok.PNG"},
  };
  for (const auto& c : cases) {
    const auto r = read_bounded_preview(root, c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().code, c.code) << c.text;
    EXPECT_EQ(detail(r.error()), c.detail) << c.text;
  }
}

TEST_F(BoundedPreview, ALinkOnTheWayIsRefusedWhereverItLeads) {
  // A preview folder that is a link, leading out of the project or staying
  // inside it, and a linked `.qor/previews`: every name below the project is
  // taken without following a link, and a link on the way puts the preview
  // outside the folder it must lie in.
  dir.write("outside/x.png", kPng);
  // This folder link leads out of the project to a real PNG, so only the link can cause the
  // refusal.
  fs::create_directory_symlink(dir / "outside", project / ".qor/previews/out");
  dir.write("project/Assets/in.png", kPng);
  // This one stays inside the project and is refused just the same: where a link leads is not
  // considered.
  fs::create_directory_symlink(project / "Assets", project / ".qor/previews/in");
  dir.write("linked/.qor/previews/c/x.png", kPng);
  fs::create_directories(dir / "linked-project");
  // Here `.qor`, the first name below the root, is the link.
  fs::create_directory_symlink(dir / "linked/.qor", dir / "linked-project/.qor");
  const struct {
    fs::path root;
    const char* text;
  } cases[] = {
      {project, ".qor/previews/out/x.png"},
      {project, ".qor/previews/in/in.png"},
      {dir / "linked-project", ".qor/previews/c/x.png"},
  };
  for (const auto& c : cases) {
    const auto r = read_bounded_preview(opened(c.root), c.text);
    ASSERT_FALSE(r) << c.text;
    // A link among the folders is preview_invalid, whereas a link in the file's own place is
    // preview_unusable, as FileChecks shows.
    EXPECT_EQ(r.error().code, "qor.wyk_production.preview_invalid") << c.text;
    EXPECT_EQ(detail(r.error()), std::string("A preview path is outside the work project's preview folder: ") + c.text)
        << c.text;
  }
  // The root's own names are its namer's: a project reached through a link
  // is that project.
  fs::create_directory_symlink(project, dir / "alias");
  dir.write("project/.qor/previews/c/ok.png", kPng);
  EXPECT_TRUE(read_bounded_preview(opened(dir / "alias"), ".qor/previews/c/ok.png"));
  // The text is checked first.
  EXPECT_EQ(read_bounded_preview(opened(project), ".qor/previews/x.png").error().code,
            "qor.wyk_production.preview_invalid");
}

// Reading an offered preview of a stored line.
class PreviewImage : public ::testing::Test {
 protected:
  testing::LineFixture f;
  // Must stay declared after `f`, because members are initialized in declaration order and this
  // one calls the fixture.
  fs::path project = f.project_root("r1");

  // Stores a line offering five previews through its facts and one through a prefab, but writes
  // none of the files. Each test creates those it needs, and a preview left out serves as the
  // missing file.
  void SetUp() override {
    ProductionRun line = f.line("r1");
    line.result = *support::json::parse(
        R"({"facts":{"previews":[{"path":".qor/previews/c/full.png"},{"path":".qor/previews/c/short.png"},)"
        R"({"path":".qor/previews/c/bad.png"},{"path":".qor/previews/c/folder.png"},)"
        R"({"path":".qor/previews/c/swap.png"}]}})");
    line.prefabs.resize(1);
    line.prefabs[0].preview = ".qor/previews/c/prefab.png";
    // `read_preview_image` takes only a run id and loads the line from the store, so the line has
    // to be saved before any read.
    ASSERT_TRUE(save_line(*f.service, line).has_value());
    fs::create_directories(project / ".qor/previews/c");
  }
  std::string detail(const AppErrorV1& error) const { return std::get<std::string>(error.params->at("detail")); }
};

TEST_F(PreviewImage, ReturnsABoundedPngAndRefusesTheRest) {
  const std::string full = kPng + std::string(MAX_PREVIEW_BYTES - kPng.size(), 'x');
  test_support::write_file(project / ".qor/previews/c/full.png", full);
  test_support::write_file(project / ".qor/previews/c/prefab.png", kPng);
  // Seven of the eight signature bytes: the size check passes because the file is not empty, and
  // the content check refuses it.
  test_support::write_file(project / ".qor/previews/c/short.png", kPng.substr(0, 7));
  std::string bad = kPng + "IHDR";
  // Changes only the last signature byte, which shows that the comparison covers all eight.
  bad[7] = 'x';
  test_support::write_file(project / ".qor/previews/c/bad.png", bad);
  fs::create_directory(project / ".qor/previews/c/folder.png");

  const auto got = read_preview_image(*f.service, "r1", ".qor/previews/c/full.png");
  ASSERT_TRUE(got) << detail(got.error());
  EXPECT_EQ(got->size(), 655'360u);
  EXPECT_EQ(*got, full);
  // The bare signature is enough: nothing after the eighth byte is examined. This preview is
  // offered by the prefab, not by the facts.
  EXPECT_EQ(read_preview_image(*f.service, "r1", ".qor/previews/c/prefab.png").value(), kPng);

  // The first two rows pass the metadata check and fail on content. The folder and the missing
  // "swap.png" are stopped before any byte is read.
  const struct {
    const char* text;
    const char* code;
    const char* detail;
  } cases[] = {
      {".qor/previews/c/short.png", "qor.wyk_production.preview_invalid", "The preview file is not a bounded PNG image."},
      {".qor/previews/c/bad.png", "qor.wyk_production.preview_invalid", "The preview file is not a bounded PNG image."},
      {".qor/previews/c/folder.png", "qor.wyk_production.preview_unusable",
       "A preview is not a bounded image file: .qor/previews/c/folder.png"},
      {".qor/previews/c/swap.png", "qor.wyk_production.preview_missing",
       ".qor/previews/c/swap.png: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    const auto r = read_preview_image(*f.service, "r1", c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().code, c.code) << c.text;
    EXPECT_EQ(detail(r.error()), c.detail) << c.text;
  }
  // No line "r9" was saved, and the load error is returned unchanged.
  EXPECT_EQ(read_preview_image(*f.service, "r9", ".qor/previews/c/full.png").error().code,
            "qor.wyk_production.run_not_found");
}

TEST_F(PreviewImage, ATextTheLineDoesNotOfferTouchesNoFile) {
  // The project is gone: only a text the line offers would find that out.
  fs::remove_all(project);
  // "older.png" obeys the path rule, so the refusal comes from the offered list. Were the project
  // opened first, the code would be project_missing.
  const auto r = read_preview_image(*f.service, "r1", ".qor/previews/c/older.png");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "qor.wyk_production.preview_unknown");
  EXPECT_EQ(detail(r.error()), "This run reports another set of previews. Read the run again.");
  // An offered text gets past the list and so reaches the missing project folder.
  EXPECT_EQ(read_preview_image(*f.service, "r1", ".qor/previews/c/full.png").error().code,
            "qor.wyk_production.project_missing");
}

// A link put in place of a checked preview, or of a folder on its way,
// between the check and the read is refused, not followed.
TEST_F(PreviewImage, ALinkSwappedInAfterTheCheckIsRefused) {
  test_support::write_file(project / ".qor/previews/c/swap.png", kPng);
  // Carries a valid signature, so its content would be accepted if the link were followed.
  test_support::write_file(f.dir / "secret.png", kPng + "secret");
  // Opened once and kept through the swaps below, as one root serves both the check and the read
  // in `read_preview_image`.
  const support::BeneathDir root = *support::BeneathDir::open_root(support::RootName::named(project));
  ASSERT_TRUE(read_bounded_preview(root, ".qor/previews/c/swap.png"));
  // Shows that the read succeeds before anything is swapped, so the later refusals come from the
  // swaps.
  EXPECT_EQ(read_preview_bytes(root, ".qor/previews/c/swap.png").value(), kPng);

  fs::remove(project / ".qor/previews/c/swap.png");
  fs::create_symlink(f.dir / "secret.png", project / ".qor/previews/c/swap.png");
  auto r = read_preview_bytes(root, ".qor/previews/c/swap.png");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "qor.wyk_production.preview_unusable");
  EXPECT_EQ(detail(r.error()), "A preview is not a bounded image file: .qor/previews/c/swap.png");

  fs::remove(project / ".qor/previews/c/swap.png");
  // A regular PNG under the same name, which leaves the linked folder as the only reason for
  // refusal.
  test_support::write_file(f.dir / "elsewhere/swap.png", kPng + "secret");
  // Moves the real folder aside to free its name for the link; it is put back for the FIFO case.
  fs::rename(project / ".qor/previews/c", project / ".qor/previews/c-old");
  fs::create_directory_symlink(f.dir / "elsewhere", project / ".qor/previews/c");
  // The read is called without the check, which would have answered preview_invalid for a linked
  // folder. The open's own refusal is reported as preview_unusable.
  EXPECT_EQ(read_preview_bytes(root, ".qor/previews/c/swap.png").error().code,
            "qor.wyk_production.preview_unusable");

  // A FIFO swapped in is refused without blocking.
  fs::remove(project / ".qor/previews/c");
  // Removing `c` deleted only the link, not the folder it led to, so the name is free for the real
  // folder again.
  fs::rename(project / ".qor/previews/c-old", project / ".qor/previews/c");
  // `mkfifo` fails if the name exists. `fs::remove` returns false for a name that is already gone,
  // so this line holds either way.
  fs::remove(project / ".qor/previews/c/swap.png");
  // Nothing writes to this FIFO, so an ordinary blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo((project / ".qor/previews/c/swap.png").c_str(), 0600), 0);
  EXPECT_EQ(read_preview_bytes(root, ".qor/previews/c/swap.png").error().code,
            "qor.wyk_production.preview_unusable");
}

}  // namespace
}  // namespace qor::orchestrator::wyk_production_previews_test
