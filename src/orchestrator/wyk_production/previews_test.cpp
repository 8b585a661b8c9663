// Preview path texts, the previews a line offers, and the checks of one
// preview file in a temporary work project.

#include "orchestrator/wyk_production/previews.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/json/json.h"
#include "tests/support/temp_dir.h"

namespace qor::orchestrator::wyk_production_previews_test {
namespace {

namespace fs = std::filesystem;

const std::string kPng("\x89PNG\r\n\x1a\n", 8);

TEST(PreviewPath, Rule) {
  const std::string prefix = ".qor/previews/";
  // 512 bytes in all: the prefix, "f/", a file name and ".png".
  const std::string at_limit = prefix + "f/" + std::string(512 - prefix.size() - 2 - 4, 'a') + ".png";
  ASSERT_EQ(at_limit.size(), 512u);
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
  line.prefabs.resize(3);
  line.prefabs[0].preview = ".qor/previews/c/p0.png";
  line.prefabs[2].preview = ".qor/previews/c/shared.png";
  line.result = *support::json::parse(
      R"({"facts":{"previews":[{"path":".qor/previews/c/shared.png"},{"path":5},{"name":"x"},"bare",)"
      R"({"path":".qor/previews/c/f1.png","kind":"front"}]}})");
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

class BoundedPreview : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  fs::path project = dir / "project";

  void SetUp() override { fs::create_directories(project / ".qor/previews/c"); }
  std::string detail(const AppErrorV1& error) const { return std::get<std::string>(error.params->at("detail")); }
};

TEST_F(BoundedPreview, FileChecks) {
  dir.write("project/.qor/previews/c/ok.png", kPng + std::string(MAX_PREVIEW_BYTES - kPng.size(), 'x'));
  dir.write("project/.qor/previews/c/big.png", kPng + std::string(MAX_PREVIEW_BYTES - kPng.size() + 1, 'x'));
  dir.write("project/.qor/previews/c/empty.png", "");
  dir.write("project/.qor/previews/c/short.png", "\x89PNG");  // content is not judged here
  fs::create_directory(project / ".qor/previews/c/folder.png");
  fs::create_symlink(project / ".qor/previews/c/ok.png", project / ".qor/previews/c/link.png");
  ASSERT_EQ(::mkfifo((project / ".qor/previews/c/fifo.png").c_str(), 0600), 0);

  const auto ok = read_bounded_preview(project.string(), ".qor/previews/c/ok.png");
  ASSERT_TRUE(ok) << detail(ok.error());
  EXPECT_EQ(*ok, fs::canonical(project / ".qor/previews/c/ok.png"));
  EXPECT_TRUE(read_bounded_preview(project.string(), ".qor/previews/c/short.png"));
  // A root spelled with a trailing separator or through ".." is the same root.
  EXPECT_TRUE(read_bounded_preview(project.string() + "/", ".qor/previews/c/ok.png"));
  EXPECT_TRUE(read_bounded_preview((project / ".qor/..").string(), ".qor/previews/c/ok.png"));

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
    const auto r = read_bounded_preview(project.string(), c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().code, c.code) << c.text;
    EXPECT_EQ(detail(r.error()), c.detail) << c.text;
  }
}

TEST_F(BoundedPreview, ResolvedOutsideTheProject) {
  // A preview folder that is a link leading out of the project: the text is
  // valid and the file bounded, but it lies elsewhere.
  dir.write("outside/x.png", kPng);
  fs::create_directory_symlink(dir / "outside", project / ".qor/previews/out");
  // A link that stays inside the project is fine.
  dir.write("project/Assets/in.png", kPng);
  fs::create_directory_symlink(project / "Assets", project / ".qor/previews/in");

  const auto out = read_bounded_preview(project.string(), ".qor/previews/out/x.png");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, "qor.wyk_production.preview_invalid");
  EXPECT_EQ(detail(out.error()), "A preview path is outside the work project's preview folder: .qor/previews/out/x.png");
  EXPECT_EQ(read_bounded_preview(project.string(), ".qor/previews/in/in.png").value(),
            fs::canonical(project / "Assets/in.png"));

  // A project reached through a link: the file is judged against the
  // resolved root. A sibling whose name extends the root's is outside.
  fs::create_directory_symlink(project, dir / "alias");
  EXPECT_TRUE(read_bounded_preview((dir / "alias").string(), ".qor/previews/in/in.png"));
  dir.write("project-2/x.png", kPng);
  fs::create_directory_symlink(dir / "project-2", project / ".qor/previews/sib");
  EXPECT_EQ(read_bounded_preview(project.string(), ".qor/previews/sib/x.png").error().code,
            "qor.wyk_production.preview_invalid");
}

TEST_F(BoundedPreview, ProjectRootUnresolvable) {
  const auto r = read_bounded_preview((dir / "nowhere").string(), ".qor/previews/c/ok.png");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "qor.wyk_production.project_missing");
  EXPECT_EQ(detail(r.error()), "No such file or directory (os error 2)");
  // The text is checked first: a bad text never touches the file system.
  EXPECT_EQ(read_bounded_preview((dir / "nowhere").string(), ".qor/previews/x.png").error().code,
            "qor.wyk_production.preview_invalid");
}

}  // namespace
}  // namespace qor::orchestrator::wyk_production_previews_test
