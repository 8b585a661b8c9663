// Local VPM generation of warehouse entries through the real provider, the
// stand-in editor and the material pipeline: the receipt, the task's
// events, the generated copy in the entry's detail, a second request for the
// same entry, a package the editor refuses, and the route without the
// production face.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "bdl-store/artifacts.h"
#include "bdl-store/store.h"
#include "bdl-store/warehouse.h"
#include "harness.h"
#include "library_lines.h"
#include "store_seed.h"
#include "support/digest.h"
#include "tests/support/temp_dir.h"

namespace qor::e2e::provider_warehouse_generation_test {
namespace {

namespace fs = std::filesystem;
using library_lines::masked;

using test_support::read_file;
using test_support::write_file;

// One test's world in a temporary folder. The journal, the store data and the warehouse are
// siblings in it, so entries seeded here are what the provider finds when it starts with
// options().
struct Provider {
  TempDir dir;
  // Has to be changed before a Session is made, since options() is read when the provider starts.
  bool production = true;
  fs::path data() const { return dir.path() / "data"; }
  fs::path warehouse() const { return dir.path() / "warehouse"; }
  RunOptions options() const {
    RunOptions o{.args = {"--database", (dir.path() / "journal" / "tasks.db").string()},
                 .env = {{"QOR_PROVIDER_DATA", data().string()}, {"QOR_WAREHOUSE_ROOT", warehouse().string()}}};
    // Setting this variable is the whole difference between the two kinds of run. The path is made
    // absolute so that it holds whatever folder the provider works in.
    if (production) o.env["QOR_UNITY_EDITOR"] = fs::absolute(bin_dir() / "unity-standin").string();
    return o;
  }
  // A generate-mode entry whose one original is a Unity package of
  // `assets` (pathname, content).
  std::string entry(const std::string& name, const std::vector<std::pair<std::string, std::string>>& assets) {
    return seed_generate_vpm_entry(data(), warehouse(), dir.path(), name, assets);
  }
};

// The frame id gives the other two ids, so frame "g1" carries request "q-g1" and correlation
// "c-g1". The rest is either empty or starts with a comma, because it follows the method directly.
std::string request(const std::string& id, const std::string& method, const std::string& rest) {
  return R"({"frameVersion":"0.1","frameId":")" + id +
         R"(","kind":"request","payload":{"contractVersion":"0.1","requestId":"q-)" + id +
         R"(","correlationId":"c-)" + id + R"(","method":")" + method + "\"" + rest + "}}";
}

std::string ok(const std::string& id, const std::string& value) {
  return R"({"frameVersion":"0.1","frameId":")" + id +
         R"(","kind":"response","payload":{"contractVersion":"0.1","requestId":"q-)" + id + R"(","ok":true,"value":)" +
         value + "}}";
}

struct Session {
  ProgramRun run;
  explicit Session(const Provider& p) : run("qor_wyk_provider", p.options()) {}
  // Reads on until the response to this id and drops the lines before it, task events included.
  // Events of an accepted task are therefore collected after its answer, with events(). An empty
  // string means no response came.
  std::string answer(const std::string& id, const std::string& method, const std::string& rest) {
    run.write_line(request(id, method, rest));
    const std::string marker = R"("frameId":")" + id + R"(","kind":"response")";
    while (auto line = run.read_line())
      if (line->find(marker) != std::string::npos) return *line;
    return "";
  }
  // The task event lines of the task that answered `accepted`, up to its end.
  std::vector<std::string> events(const std::string& accepted) {
    // The raw string needs its own delimiter because the pattern itself contains a closing
    // parenthesis followed by a quote.
    static const std::regex task(R"re("taskId":"([^"]*)")re");
    std::smatch m;
    std::vector<std::string> out;
    // An answer without a task id, such as a refusal, gives an empty list. Callers check for that
    // before they use the last event.
    if (!std::regex_search(accepted, m, task)) return out;
    const std::string needle = R"("taskId":")" + std::string(m[1]) + "\"";
    // Each line may take up to 60 seconds, a limit on silence and not on the whole task. Lines of
    // other tasks are skipped.
    while (auto line = run.read_line(std::chrono::seconds(60))) {
      if (line->find(needle) == std::string::npos) continue;
      out.push_back(*line);
      if (line->find(R"("kind":"task.completed")") != std::string::npos ||
          line->find(R"("kind":"task.failed")") != std::string::npos)
        break;
    }
    return out;
  }
};

// The detail query takes the same single parameter, so the tests use this text for it too.
std::string generate(const std::string& item) { return R"(,"params":{"warehouseItemId":")" + item + "\"}"; }

TEST(ProviderWarehouseGeneration, GeneratesOnceThenRefusesAgain) {
  Provider p;
  const std::string item = p.entry("Kitsune", {{"Assets/Kitsune/body.fbx", "mesh"}, {"Assets/Kitsune/skin.png", "png"}});
  Session s(p);
  const std::string accepted = s.answer("g1", "warehouse.generateVpm", generate(item));
  // The task id differs from run to run and is masked as X; the correlation id is the request's
  // own and must come back unchanged.
  EXPECT_EQ(masked(accepted),
            ok("g1", R"({"schemaVersion":"0.5","operation":"warehouse.generateVpm","taskId":"X","correlationId":"c-g1"})"));
  const auto events = s.events(accepted);
  ASSERT_FALSE(events.empty());
  const std::string& done = events.back();
  ASSERT_NE(done.find(R"("kind":"task.completed")"), std::string::npos) << done;

  // The generated archive in the entry's vpm folder.
  const fs::path vpm = p.warehouse() / item / "vpm";
  ASSERT_TRUE(fs::is_directory(vpm));
  std::vector<fs::path> zips;
  for (const auto& e : fs::directory_iterator(vpm)) zips.push_back(e.path());
  ASSERT_EQ(zips.size(), 1u);
  const std::string name = zips[0].filename().string();
  ASSERT_TRUE(name.starts_with("com.nw-d.qor.local.kitsune") && name.ends_with("-0.1.0.zip")) << name;
  // The package id is the file name without its version ending:
  // com.nw-d.qor.local.kitsune-0.1.0.zip would give com.nw-d.qor.local.kitsune. It is taken from
  // the disk because the check above fixes just the start and the end of the name.
  const std::string package_id = name.substr(0, name.size() - std::string("-0.1.0.zip").size());
  // The digest is computed from the file on disk, so the event and the detail below have to
  // describe the bytes that really stand there.
  const std::string digest = support::sha256_prefixed(read_file(zips[0]));
  EXPECT_NE(done.find(R"("kind":"task.completed","state":"succeeded","payload":{"correlationId":"c-g1",)"
                      R"("warehouseItemId":")" + item + R"(","packageId":")" + package_id +
                      R"(","archiveRelativePath":"vpm/)" + name + R"(","archiveSha256":")" + digest + "\"}}}"),
            std::string::npos)
      << done;
  // The archive holds the package as the editor made it, .meta-free here.
  const std::string listing = [&] {
    // The -Z1 form prints one member name per line in archive order. It goes through a file
    // because std::system gives back a status and not the output.
    const std::string cmd = "unzip -Z1 '" + zips[0].string() + "' > '" + (p.dir.path() / "list.txt").string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return read_file(p.dir.path() / "list.txt");
  }();
  // The assets' top folder has become Runtime, and the order is by byte value, which puts the
  // capital R before package.json.
  EXPECT_EQ(listing, "Runtime/Kitsune/body.fbx\nRuntime/Kitsune/skin.png\npackage.json\n");

  const std::string detail = s.answer("d1", "warehouse.entryDetail", generate(item));
  EXPECT_NE(detail.find(R"("relativePath":"vpm/)" + name + R"(","artifactSha256":")" + digest), std::string::npos)
      << detail;
  EXPECT_NE(detail.find(R"("role":"generated_vpm")"), std::string::npos) << detail;

  // The repeated request is still accepted as a task; the refusal comes as that task's last event
  // and not as the response.
  const std::string again = s.answer("g2", "warehouse.generateVpm", generate(item));
  const auto refused = s.events(again);
  ASSERT_FALSE(refused.empty()) << again;
  EXPECT_NE(refused.back().find(R"("code":"qor.warehouse.already_generated")"), std::string::npos) << refused.back();
  // No staging project is left behind.
  EXPECT_TRUE(!fs::exists(p.data() / "temp") || fs::is_empty(p.data() / "temp"));
}

TEST(ProviderWarehouseGeneration, EditorRefusalCarriesTheMaterialCode) {
  Provider p;
  // A file and a folder at one path: the editor cannot materialise both.
  const std::string item = p.entry("Clash", {{"Assets/a", "file"}, {"Assets/a/b.txt", "inside"}});
  // The request itself is valid, so it is accepted and the conflict appears when the task runs.
  Session s(p);
  const std::string accepted = s.answer("g1", "warehouse.generateVpm", generate(item));
  const auto events = s.events(accepted);
  ASSERT_FALSE(events.empty()) << accepted;
  const std::string& failed = events.back();
  // The failure carries two codes: the warehouse's own, and the one from the material pipeline
  // that says what caused it.
  EXPECT_NE(failed.find(R"("code":"qor.warehouse.generation_failed")"), std::string::npos) << failed;
  EXPECT_NE(failed.find(R"("code":"qor.material.bridge_failed")"), std::string::npos) << failed;
  // A failed generation leaves no vpm folder, so the entry does not look generated afterwards.
  EXPECT_FALSE(fs::exists(p.warehouse() / item / "vpm"));
}

TEST(ProviderWarehouseGeneration, UnavailableWithoutTheProductionFace) {
  Provider p;
  // Set before the Session below starts the provider; later it would have no effect.
  p.production = false;
  const std::string item = p.entry("Plain", {{"Assets/x.txt", "x"}});
  Session s(p);
  // Here the refusal is the response itself, with no task begun. The whole line is compared, so
  // the error's flags and its correlation id count too.
  EXPECT_EQ(s.answer("g1", "warehouse.generateVpm", generate(item)),
            R"({"frameVersion":"0.1","frameId":"g1","kind":"response","payload":{"contractVersion":"0.1","requestId":"q-g1","ok":false,"error":{"contractVersion":"0.1","code":"qor.warehouse.unavailable","category":"unavailable","messageKey":"errors.warehouse.unavailable","recoverable":true,"retryable":false,"correlationId":"c-g1"}}})");
}

}  // namespace
}  // namespace qor::e2e::provider_warehouse_generation_test
