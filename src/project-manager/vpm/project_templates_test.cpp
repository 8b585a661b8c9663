// Templates over homes made by the tests: the listing of both roots, project
// creation with its refusals in order, and the preview of a project that
// does not exist yet, which leaves no temporary folder behind.

#include "project-manager/vpm/project_templates.h"

#include <gtest/gtest.h>

#include "project-manager/vpm/vpm_changes_test_util.h"

namespace qor::pm::vpm::project_templates_test {
namespace {

using testing::param;
using testing::read_file;
using testing::Scratch;
using testing::write_file;

// "<code> <category word> <messageKey> <param>=<value>" of a creation error.
std::string describe(const VpmError& e) {
  std::string out = e.code + " " + std::string(codec::Words<orchestrator::ErrorCategory>::names[static_cast<int>(e.category)]) +
                    " " + e.message_key + " " + e.correlation_id;
  for (const auto& [k, v] : e.params.value_or(orchestrator::ParamMap{})) {
    out += " " + k + "=" + std::get<std::string>(v);
  }
  return out;
}

void unity_project(const fs::path& root, const std::string& tag) {
  write_file(root / "Packages/vpm-manifest.json", R"({"dependencies":{},"locked":{}})");
  write_file(root / "ProjectSettings/ProjectVersion.txt", "m_EditorVersion: 2022.3.22f1\n");
  write_file(root / "ProjectSettings/ProjectSettings.asset", "PlayerSettings:\r\n  productName: Template\r\n");
  write_file(root / "Assets" / tag, tag);
}

struct Home {
  Scratch home;
  Scratch out;
  Home() {
    unity_project(home / "VRCTemplates/Avatar", "from-vrc");
    unity_project(home / "Templates/Avatar", "from-templates");
    unity_project(home / "Templates/World", "world");
    unity_project(home / "VRCTemplates/Base", "base");
    write_file(home / "Templates/notes.txt", "a file is no template");
    write_file(home / "Templates/NoVersion/Assets/a.txt", "a");
    fs::create_directories(out / "linked-target");
    fs::create_directory_symlink(out / "linked-target", home / "Templates/Linked");
    // A link inside a template is left out of every project made from it.
    fs::create_symlink(home / "Templates/notes.txt", home / "VRCTemplates/Avatar/Assets/link.txt");
  }
  std::expected<WorkProjectMarker, VpmError> create(const std::string& name,
                                                    const std::optional<std::string>& tmpl = std::nullopt) const {
    return vpm_create_project_from_template(named(home.path()), named(out.path()), name, tmpl);
  }
};

TEST(ProjectTemplates, ListingOfBothRoots) {
  Home h;
  std::vector<std::string> names;
  for (const auto& t : list_vpm_templates(named(h.home.path()))) {
    EXPECT_EQ(t.id, t.name);
    names.push_back(t.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Avatar", "Base", "Linked", "NoVersion", "World"}));
  EXPECT_TRUE(list_vpm_templates(named(h.home / "missing")).empty());
}

TEST(ProjectTemplates, CreationFromTheDefaultTemplate) {
  Home h;
  auto marker = h.create("My Avatar");
  ASSERT_TRUE(marker) << describe(marker.error());
  const fs::path project = h.out / "My Avatar";
  EXPECT_EQ(marker->id, "proj-My Avatar");
  EXPECT_EQ(marker->root, project);
  // VRCTemplates wins over Templates; the template's link is not copied.
  EXPECT_TRUE(fs::exists(project / "Assets/from-vrc"));
  EXPECT_FALSE(fs::exists(project / "Assets/from-templates"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(project / "Assets/link.txt")));
  EXPECT_EQ(read_file(project / "ProjectSettings/ProjectSettings.asset"),
            "PlayerSettings:\n  productName: \"My Avatar\"\n");
  EXPECT_EQ(read_file(project / ".qor/project.json"),
            "{\n  \"id\": \"proj-My Avatar\",\n  \"root\": \"" + project.string() + "\"\n}");
  EXPECT_TRUE(fs::is_directory(project / ".qor/bridge"));
  EXPECT_TRUE(fs::is_directory(project / ".qor/snapshots"));
  EXPECT_FALSE(fs::exists(project / ".qor/project.lock"));

  auto world = h.create("W", "World");
  ASSERT_TRUE(world);
  EXPECT_TRUE(fs::exists(h.out / "W/Assets/world"));
}

// The home is another program's tree: a template it lists through a link
// (at the template or at its root) is the one it makes projects from, while
// links inside the chosen template stay out of the copy.
TEST(ProjectTemplates, ListedThroughALinkIsChosenThroughIt) {
  struct Case {
    std::string name;
    std::string link;    // below the home
    std::string target;  // below the user's own folder
    std::string tmpl;
  };
  const Case cases[] = {
      {"a linked template", "Templates/Mine", "my-templates/Mine", "Mine"},
      {"a linked root", "VRCTemplates", "vrc-templates", "Theirs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch home;
    Scratch user;
    Scratch out;
    fs::create_directories(home / "Templates");
    const fs::path target = user / c.target;
    const fs::path chosen = c.link == "VRCTemplates" ? target / c.tmpl : target;
    unity_project(chosen, "mine");
    fs::create_symlink(user / "secret.txt", chosen / "Assets/secret.txt");
    write_file(user / "secret.txt", "the user's own");
    fs::create_directory_symlink(target, home / c.link);

    std::vector<std::string> listed;
    for (const auto& t : list_vpm_templates(named(home.path()))) listed.push_back(t.name);
    EXPECT_EQ(listed, std::vector<std::string>{c.tmpl});
    auto made = vpm_create_project_from_template(named(home.path()), named(out.path()), "P", c.tmpl);
    ASSERT_TRUE(made) << describe(made.error());
    EXPECT_EQ(read_file(out / "P/Assets/mine"), "mine");
    EXPECT_FALSE(fs::exists(fs::symlink_status(out / "P/Assets/secret.txt")));
    EXPECT_EQ(read_file(chosen / "ProjectSettings/ProjectSettings.asset"),
              "PlayerSettings:\r\n  productName: Template\r\n");
  }
}

TEST(ProjectTemplates, RefusalsInOrder) {
  Home h;
  const std::string tm = "qor.vpm.template_missing ";
  fs::create_directories(h.out / "Taken");
  struct Case {
    std::string name;
    std::optional<std::string> tmpl;
    std::string want;
  };
  const Case cases[] = {
      {"a:b", "Nope", tm + "validation errors.vpm.projectNameInvalid corr-vpm-create name=a:b"},
      {" a", std::nullopt, tm + "validation errors.vpm.projectNameInvalid corr-vpm-create name= a"},
      // An occupied place is refused before any template is looked for.
      {"Taken", "Nope", tm + "validation errors.vpm.projectExists corr-vpm-create name=Taken"},
      {"New", "Nope", tm + "dependency errors.vpm.templateMissing corr-vpm-create template=Nope"},
      // Only names inside the two roots: never a path.
      {"New", "/etc", tm + "dependency errors.vpm.templateMissing corr-vpm-create template=/etc"},
      {"New", "../x", tm + "dependency errors.vpm.templateMissing corr-vpm-create template=../x"},
      {"New", (h.home / "Templates/World").string(),
       tm + "dependency errors.vpm.templateMissing corr-vpm-create template=" + (h.home / "Templates/World").string()},
      {"New", "..", tm + "dependency errors.vpm.templateMissing corr-vpm-create template=.."},
      {"New", "notes.txt", tm + "dependency errors.vpm.templateMissing corr-vpm-create template=notes.txt"},
      {"Bare", "NoVersion",
       tm + "external_failure errors.vpm.templateCopyFailed corr-vpm-create reason=template is not a Unity project"},
  };
  for (const auto& c : cases) {
    auto r = h.create(c.name, c.tmpl);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(describe(r.error()), c.want);
  }
  EXPECT_FALSE(fs::exists(h.out / "New"));
  // The refused copy stays, and blocks a second attempt.
  EXPECT_EQ(read_file(h.out / "Bare/Assets/a.txt"), "a");
  EXPECT_FALSE(fs::exists(h.out / "Bare/.qor"));
  EXPECT_EQ(param(h.create("Bare", "World").error(), "name"), "Bare");
}

class NewProjectPreview : public testing::ChangesFixture {
 protected:
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(named(temp_.path()))) out.push_back(e.path().filename().string());
    return out;
  }
  Scratch temp_;
};

TEST_F(NewProjectPreview, ThrowAwayCopyIsRemoved) {
  unity_project(home_ / "VRCTemplates/Avatar", "a");
  const std::vector<PackageRequestV1> requests{{"com.a", std::nullopt}};
  auto preview = vpm_preview_new_project(backend_, named(dir_ / "not-yet"), requests, std::nullopt, named(temp_.path()));
  ASSERT_TRUE(preview) << summary(preview);
  EXPECT_EQ(summary(preview), "+com.a@1.0.0 +com.b@1.2.0 +com.c@1.0.5");
  EXPECT_TRUE(leftovers().empty());
  EXPECT_FALSE(fs::exists(dir_ / "not-yet"));

  // A failed creation and a failed preview leave nothing either.
  auto missing = vpm_preview_new_project(backend_, named(dir_ / "not-yet"), requests, "Nope", named(temp_.path()));
  EXPECT_EQ(summary(missing), "qor.vpm.template_missing");
  auto unknown = vpm_preview_new_project(backend_, named(dir_ / "not-yet"), {{"com.unknown", std::nullopt}}, std::nullopt,
                                         named(temp_.path()));
  EXPECT_FALSE(unknown);
  EXPECT_TRUE(leftovers().empty());

  // An existing project is previewed as it stands, without a temporary folder.
  auto existing = vpm_preview_new_project(backend_, named(home_ / "VRCTemplates/Avatar"), requests, "Nope", named(temp_.path()));
  ASSERT_TRUE(existing);
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace qor::pm::vpm
