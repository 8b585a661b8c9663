// The demo walk: a bought product taken to an uploaded avatar through the
// real qor_wyk_provider, with the stand-in Unity editor and a loopback
// package repository (the test build's seams), in a fresh folder.
//
//   qor-demo-walk <run-folder>
//
// The folder must not exist yet. The walk lays out in it:
//   market/library-page-1.html   the library page the shell fetched
//   market/Kitsune-set.zip       the bought download: Avatar.unitypackage,
//                                Outfit/Shirt.unitypackage and a read-me
//   editors/2022.3.22f1/         the stand-in editor (QOR_UNITY_EDITORS_ROOT)
//   repository/                  the loopback package repository's files
//   unity-projects/Kitsune/      the Unity project of the material road
//   data/, journal/, home/       the provider's data folder, task journal, HOME
//   warehouse/, downloads-staging/, wyk-production/   what the provider keeps
//   transcript.txt               every frame sent ("> ") and received ("< ")
// and prints one line per step on standard output. Exit status 0 when every
// step succeeded, the provider ended cleanly and no process of the run is
// left; 1 otherwise, after the provider's answer to the step that failed.
// Programs are found beside this one (or in QOR_BIN_DIR).

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/child_process.h"
#include "road.h"
#include "session.h"
#include "tests/support/sdk_repository.h"
#include "tests/support/unity_package_craft.h"
#include "tests/support/zip_craft.h"

namespace {

namespace fs = std::filesystem;
using namespace qor;
using Clock = std::chrono::steady_clock;
using demo::read_bytes;
using demo::write_bytes;

constexpr const char* kEditorVersion = "2022.3.22f1";

fs::path bin_dir() {
  if (const char* dir = std::getenv("QOR_BIN_DIR")) return dir;
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).parent_path();
}

// Runs `program` `args` to its end with its output discarded; its status.
int run_quietly(const fs::path& program, const std::vector<std::string>& args) {
  platform::SpawnRequest r;
  r.program = program.string();
  r.args = args;
  r.stdout_mode = platform::StdioMode::null;
  auto child = platform::spawn_child(r);
  return child ? platform::wait_child(child->pid) : 127;
}

// The bought product as the marketplace hands it out: its library page and
// its ZIP download.
void make_product(const fs::path& run, demo::RoadPlaces& places) {
  places.library_page = run / "market" / "library-page-1.html";
  write_bytes(places.library_page, demo::library_page_html());
  const fs::path avatar = run / "market" / "packages" / "Avatar.unitypackage";
  const fs::path outfit = run / "market" / "packages" / "Shirt.unitypackage";
  if (!test_support::write_unitypackage(run / "market" / "tree-Avatar", avatar, "Avatar",
                                        test_support::avatar_assets()) ||
      !test_support::write_unitypackage(run / "market" / "tree-Shirt", outfit, "Shirt",
                                        test_support::outfit_assets())) {
    throw demo::StepFailed("cannot pack the product's .unitypackage files (tar, gzip)", "");
  }
  places.bought_zip = run / "market" / demo::kZipName;
  write_bytes(places.bought_zip,
              test_support::zip_bytes({{"Avatar.unitypackage", read_bytes(avatar)},
                                       {"Outfit/Shirt.unitypackage", read_bytes(outfit)},
                                       {"Read me.txt", "Kitsune avatar with a shirt. Thank you for your purchase!\n"}}));
}

// A Unity project of the user's with the editor package's entry points, as
// the material road expects it.
void make_material_project(const fs::path& project) {
  for (const char* script : {"Editor/Bridge/BridgeEntryPoint.cs", "Editor/Wyk/WykProductionEntryPoint.cs"}) {
    write_bytes(project / "Packages" / "com.nw-d.qor" / script, "// entry\n");
  }
  write_bytes(project / "ProjectSettings" / "ProjectVersion.txt", std::string("m_EditorVersion: ") + kEditorVersion + "\n");
  fs::create_directories(project / "Assets");
}

// The processes whose command line or working folder lies in `run`, but
// this one; they are what the run would leave behind.
std::vector<std::string> processes_of(const fs::path& run) {
  std::vector<std::string> found;
  const std::string self = std::to_string(::getpid());
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
    std::string cmdline = read_bytes(e.path() / "cmdline");
    for (char& c : cmdline) c = c == '\0' ? ' ' : c;
    const fs::path cwd = fs::read_symlink(e.path() / "cwd", ec);
    if (cmdline.find(run.string()) != std::string::npos || (!ec && cwd.string().starts_with(run.string()))) {
      found.push_back(pid + " " + cmdline);
    }
  }
  return found;
}

// Waits (up to 30 s) for every process of the run to be gone.
std::vector<std::string> left_running(const fs::path& run) {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  auto left = processes_of(run);
  while (!left.empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    left = processes_of(run);
  }
  return left;
}

int walk(const fs::path& run) {
  demo::RoadPlaces places;
  places.root = run;
  places.staging = run / "downloads-staging";
  make_product(run, places);

  const fs::path editors = run / "editors";
  if (run_quietly(bin_dir() / "unity-standin", {"--install", editors.string(), kEditorVersion}) != 0) {
    throw demo::StepFailed("cannot install the stand-in editor into " + editors.string(), "");
  }
  places.editor = editors / kEditorVersion / "Editor" / "Unity";
  places.material_project = run / "unity-projects" / "Kitsune";
  make_material_project(places.material_project);

  test_support::SdkRepository repository(run / "repository");
  if (!repository.ok()) throw demo::StepFailed("the loopback package repository did not start", "");

  std::map<std::string, std::string> env = repository.environment();
  if (const char* path = std::getenv("PATH")) env["PATH"] = path;
  env["HOME"] = (run / "home").string();
  env["QOR_PROVIDER_DATA"] = (run / "data").string();
  env["QOR_WAREHOUSE_ROOT"] = (run / "warehouse").string();
  env["QOR_UNITY_EDITORS_ROOT"] = editors.string();
  env["QOR_UNITY_EDITOR"] = places.editor.string();
  fs::create_directories(run / "home");

  std::fputs(fmt::format("demo: {}\n", run.string()).c_str(), stdout);
  const auto start = Clock::now();
  demo::Session session(bin_dir() / "qor_wyk_provider", env, {"--database", (run / "journal" / "tasks.db").string()},
                        run / "transcript.txt");
  int failed = 0;
  try {
    demo::walk_road(session, places);
  } catch (const demo::StepFailed& e) {
    std::fputs(fmt::format("FAILED: {}\n", e.what()).c_str(), stdout);
    if (!e.answer.empty()) std::fputs(fmt::format("the provider answered: {}\n", e.answer).c_str(), stdout);
    failed = 1;
  }
  const int status = session.finish();
  const auto seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (status != 0) {
    std::fputs(fmt::format("FAILED: qor_wyk_provider ended with status {}\n", status).c_str(), stdout);
    failed = 1;
  }
  std::fputs(fmt::format("walk {} in {:.1f} s; transcript: {}\n", failed ? "failed" : "succeeded", seconds,
                         (run / "transcript.txt").string())
                 .c_str(),
             stdout);
  return failed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: qor-demo-walk <run-folder>   (a folder that does not exist yet)\n", stderr);
    return 2;
  }
  std::error_code ec;
  const fs::path run = fs::absolute(argv[1], ec).lexically_normal();
  if (ec || fs::exists(run) || !fs::create_directories(run, ec)) {
    std::fputs(fmt::format("qor-demo-walk: {} must be a new folder\n", run.string()).c_str(), stderr);
    return 2;
  }
  // Every child started from here ends with this process, however it ends.
  if (auto job = platform::enter_kill_on_close_job(); !job) {
    std::fputs(fmt::format("qor-demo-walk: {}\n", job.error()).c_str(), stderr);
    return 1;
  }
  ::setenv("QOR_BIN_DIR", bin_dir().c_str(), 0);  // where the repository finds its server
  int failed = 0;
  try {
    failed = walk(run);
  } catch (const demo::StepFailed& e) {
    std::fputs(fmt::format("FAILED: {}\n", e.what()).c_str(), stdout);
    failed = 1;
  }
  // The repository has ended with walk(); nothing of the run may be left.
  for (const auto& p : left_running(run)) {
    std::fputs(fmt::format("FAILED: still running: {}\n", p).c_str(), stdout);
    failed = 1;
  }
  return failed;
}
