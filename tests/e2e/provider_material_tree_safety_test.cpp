// Hostile trees around a warehouse entry's local VPM generation, through the
// real qor_wyk_provider and the stand-in editor: while the editor inspects
// the staging project (held there until the test lets it go), a link is
// planted on the way of the package's unpacking, or a hard link to a user's
// file at a name of the artifact being built. Whatever the case, nothing
// outside the trees changes, the linked file keeps every byte, and the
// generation ends with the staging chain's error.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "bdl-store/artifacts.h"
#include "bdl-store/store.h"
#include "bdl-store/warehouse.h"
#include "harness.h"
#include "store_seed.h"
#include "support/digest.h"
#include "tests/support/standin_hold.h"
#include "tests/support/temp_dir.h"

namespace qor::e2e::provider_material_tree_safety_test {
namespace {

namespace fs = std::filesystem;

using test_support::read_file;
using test_support::write_file;

// Every entry below `root` (links not followed) with its content or kind.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = fs::relative(it->path(), root).string();
    out[name] = it->is_symlink() ? "link" : it->is_directory() ? "folder" : read_file(it->path());
  }
  return out;
}

// The first text member `key` in `text` ("" when none).
std::string member(const std::string& text, const std::string& key) {
  const std::regex re("\"" + key + R"re("\s*:\s*"([^"]*)")re");
  std::smatch m;
  return std::regex_search(text, m, re) ? m[1].str() : "";
}

// A provider over a warehouse with one generate-mode entry, its editor a
// copy of the stand-in of its own (so that the scenario beside it, for the
// staging project that does not exist yet, is this test's alone), its
// temporary folder inside the test's folder.
struct Provider {
  TempDir dir;
  test_support::StandinHold hold{dir.path() / "inspected"};
  std::string item;
  fs::path data() const { return dir.path() / "data"; }
  fs::path warehouse() const { return dir.path() / "warehouse"; }
  fs::path editor() const { return dir.path() / "editor" / "Unity"; }
  fs::path tmp() const { return dir.path() / "tmp"; }
  fs::path user() const { return dir.path() / "user"; }

  Provider() {
    fs::create_directories(editor().parent_path());
    fs::copy_file(bin_dir() / "unity-standin", editor());
    fs::create_directories(tmp());
    write_file(user() / "mine.txt", "the user's own file\n");
    write_file(user() / "Notes" / "todo.txt", "keep\n");
    // The inspection is held; its answer carries the fingerprint the
    // stand-in's package reports for a project it has not changed.
    write_file(editor().string() + ".scenario.json",
          R"({"operations": {"inspect_project": {"holds": [)" + hold.entry("start") +
              R"(], "result": {"data": {"projectFingerprint": "v1:)" + support::sha256_hex("|unsaved") +
              R"("}}}}})");
    item = entry("Kitsune", {{"Assets/Kitsune/body.fbx", "mesh"}, {"Assets/Kitsune/skin.png", "png"}});
  }
  RunOptions options() const {
    return {.args = {"--database", (dir.path() / "journal" / "tasks.db").string()},
            .env = {{"QOR_PROVIDER_DATA", data().string()},
                    {"QOR_WAREHOUSE_ROOT", warehouse().string()},
                    {"QOR_UNITY_EDITOR", editor().string()},
                    {"TMPDIR", tmp().string()}}};
  }
  std::string entry(const std::string& name, const std::vector<std::pair<std::string, std::string>>& assets) {
    return seed_generate_vpm_entry(data(), warehouse(), dir.path(), name, assets);
  }
  // The one folder below `parent` whose name starts with `prefix`.
  static fs::path only(const fs::path& parent, const std::string& prefix) {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(parent))
      if (e.path().filename().string().starts_with(prefix)) found.push_back(e.path());
    EXPECT_EQ(found.size(), 1u) << parent << " " << prefix;
    return found.empty() ? parent / "missing" : found[0];
  }
  fs::path staging() const { return only(data() / "temp", "QOR_Staging_"); }
  fs::path publish() const { return only(tmp(), "qor-genpub-"); }
  // The package id the generation resolved before the inspection.
  std::string package_id() const {
    for (const auto& e : fs::recursive_directory_iterator(data()))
      if (e.path().filename() == "identities.json") return member(read_file(e.path()), "packageId");
    return "";
  }
};

std::string request(const std::string& id, const std::string& method, const std::string& rest) {
  return R"({"frameVersion":"0.1","frameId":")" + id +
         R"(","kind":"request","payload":{"contractVersion":"0.1","requestId":"q-)" + id +
         R"(","correlationId":"c-)" + id + R"(","method":")" + method + "\"" + rest + "}}";
}

// The last event line of the task that `accepted` names.
std::string task_end(ProgramRun& run, const std::string& accepted) {
  const std::string task = member(accepted, "taskId");
  if (task.empty()) return "";
  const std::string needle = R"("taskId":")" + task + "\"";
  while (auto line = run.read_line(std::chrono::seconds(120))) {
    if (line->find(needle) == std::string::npos) continue;
    if (line->find(R"("kind":"task.completed")") != std::string::npos) return *line;
  }
  return "";
}

enum class Plant { link_at_imports, link_at_command_folder, hard_link_at_temporary_archive, hard_link_at_archive };

struct Case {
  const char* group;
  const char* name;
  Plant plant;
  const char* material_code;  // the staging chain's error the generation ends with
};

TEST(ProviderMaterialTreeSafety, HostileTreesDuringWarehouseGenerationLeaveTheUsersFilesAlone) {
  const Case cases[] = {
      {"a link on the way of the unpacking", ".qor/imports", Plant::link_at_imports, "qor.material.archive_invalid"},
      {"a link on the way of the unpacking", ".qor/imports/<commandId>", Plant::link_at_command_folder,
       "qor.material.archive_invalid"},
      {"a hard link at the artifact's name", "the temporary archive", Plant::hard_link_at_temporary_archive,
       "qor.material.staging_failed"},
      {"a hard link at the artifact's name", "the archive", Plant::hard_link_at_archive, "qor.material.staging_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.group) + ": " + c.name);
    Provider p;
    const auto before = tree_of(p.user());
    ProgramRun run("qor_wyk_provider", p.options());
    ASSERT_TRUE(run.write_line(request("g1", "warehouse.generateVpm",
                                       R"(,"params":{"warehouseItemId":")" + p.item + "\"}")));
    std::string accepted;
    while (auto line = run.read_line(std::chrono::seconds(60)))
      if (line->find(R"("frameId":"g1","kind":"response")") != std::string::npos) {
        accepted = *line;
        break;
      }
    ASSERT_NE(accepted.find(R"("ok":true)"), std::string::npos) << accepted;
    ASSERT_NE(p.hold.wait_reached(), 0) << "the generation never reached the editor";

    // The editor holds its inspection: the staging project, the identity and
    // the publish folder exist.
    const fs::path staging = p.staging();
    const std::string token = staging.filename().string().substr(std::string("QOR_Staging_").size());
    const std::string stem = p.package_id() + "-0.1.0";
    ASSERT_NE(stem, "-0.1.0");
    switch (c.plant) {
      case Plant::link_at_imports:
        fs::remove_all(staging / ".qor" / "imports");
        fs::create_directory_symlink(p.user(), staging / ".qor" / "imports");
        break;
      case Plant::link_at_command_folder:
        fs::create_directories(staging / ".qor" / "imports");
        fs::create_directory_symlink(p.user(), staging / ".qor" / "imports" / (token + "-stage-import-0"));
        break;
      case Plant::hard_link_at_temporary_archive:
        fs::create_hard_link(p.user() / "mine.txt", p.publish() / ("." + stem + ".zip.tmp"));
        break;
      case Plant::hard_link_at_archive:
        fs::create_hard_link(p.user() / "mine.txt", p.publish() / (stem + ".zip"));
        break;
    }
    // Later commands are answered as the editor package would.
    fs::remove(p.editor().string() + ".scenario.json");
    p.hold.release();

    const std::string end = task_end(run, accepted);
    EXPECT_NE(end.find(R"("state":"failed")"), std::string::npos) << end;
    EXPECT_NE(end.find(R"("code":"qor.warehouse.generation_failed")"), std::string::npos) << end;
    EXPECT_NE(end.find(std::string(R"("code":")") + c.material_code), std::string::npos) << end;
    EXPECT_EQ(tree_of(p.user()), before);
    EXPECT_EQ(read_file(p.user() / "mine.txt"), "the user's own file\n");
    EXPECT_FALSE(fs::exists(p.warehouse() / p.item / "vpm"));
    run.close_stdin();
    EXPECT_EQ(run.wait(), 0);
  }
}

}  // namespace
}  // namespace qor::e2e::provider_material_tree_safety_test
