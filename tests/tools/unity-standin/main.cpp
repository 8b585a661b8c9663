// unity-standin: the Unity editor as the provider sees it, for tests.
//
//   Unity [-batchmode] [-quit] -projectPath <root> -executeMethod <method>
//         -qorRequest <request> -qorResult <result> [-logFile <log>] [others…]
//   unity-standin --install <editors> <version> [--no-version-resource]
//
// The second form installs a copy of the stand-in as an editor of Unity Hub's
// layout, <editors>/<version>/Editor/Unity, beside Unity.version-resource.json
// (the version resource a Windows editor carries), and prints the
// executable's path. --no-version-resource leaves the resource out, as on a
// Linux editor, whose version then comes from the folder name. An installed
// stand-in reports that version as its own.
//
// Other switches are ignored (a switch's value is skipped when it does not
// start with "-"). While it runs it holds an exclusive flock on
// <root>/Temp/UnityLockfile, as an open editor does. Every run appends one
// line to <root>/.qor/standin/runs.jsonl: its arguments, its pid and which
// credential variables it received.
//
// What it does comes from <root>/.qor/standin/<commandId>.json, else
// <root>/.qor/standin/scenario.json there, else <exe>.scenario.json beside
// the stand-in's own executable (for a project that does not exist yet when
// the test sets the scenario, as a line's preparation makes it), members all
// optional:
//   "log":      [{"afterMs": n, "line": "…"}]   lines appended to the log file;
//               an entry with "until": "<path>" is held back, as a hold is,
//               until the test creates <path>
//   "files":    [{"path": "relative", "text": "…"} | {"path": "…", "png": true}]
//   "result":   a text written as the result file as it stands, or a
//               template {"status", "changedPaths", "diagnostics", "data"}
//               filled into the entry point's result for the request (its
//               commandId, operation and version form); "{commandId}",
//               "{operation}" and "{projectRoot}" in its texts are replaced
//   "exitCode": n (default 0)
//   "signal":   n    the process ends itself by that signal instead
//   "holds":    [{"at": "start" | "open" | "exit", "until": "<path>"}]
//               stops at that point until the test creates the file <path>
//               (or the project folder is gone); on arriving it writes
//               <path>.reached holding its process id. "start": before it
//               takes the project's lock (an editor still starting up);
//               "open": the project locked, before anything else; "exit":
//               after the result is written, before it ends
//   "sleepMs":  n    sleeps before ending
//   "grandchild": true   starts a process that outlives the stand-in and
//               writes its pid to <root>/.qor/standin/grandchild.pid
//   "operations": {"<operation>": {…}}   members of the same kinds that
//               replace the ones above for a request of that operation
//   "answer": "editor"   after the "open" holds, answer as without a
//               scenario (the other members unused): a run that a test
//               holds once the project is locked and that then succeeds
// Without a scenario it answers as the editor package would (package.cpp,
// production.cpp for the production entry point and its work scene):
// Unity-like start-up lines in the log, then without the entry script of the
// method's entry point under Packages/com.nw-d.qor an error line and exit 1
// with no result; otherwise the entry point's rules.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>

#include "orchestrator/process/runner.h"
#include "platform/executable_version.h"
#include "standin.h"
#include "support/digest.h"

namespace standin {

Args parse_args(int argc, char** argv) {
  Args a;
  a.self = argc > 0 ? argv[0] : "";
  for (int i = 1; i < argc; ++i) a.all.emplace_back(argv[i]);
  for (std::size_t i = 0; i < a.all.size(); ++i) {
    const std::string& s = a.all[i];
    if (s == "-batchmode") a.batch = true;
    if (s == "-logFile") a.has_log = true;
  }
  a.project = argument(a, "-projectPath").value_or("");
  a.method = argument(a, "-executeMethod").value_or("");
  a.request = argument(a, "-qorRequest").value_or("");
  a.result = argument(a, "-qorResult").value_or("");
  // Unity takes a -logFile without a path (or followed by another switch)
  // as "log to standard output".
  const auto log = argument(a, "-logFile");
  if (log && !log->empty() && log->front() != '-') a.log = *log;
  return a;
}

std::optional<std::string> argument(const Args& args, const std::string& name) {
  for (std::size_t i = 0; i < args.all.size(); ++i)
    if (args.all[i] == name) return i + 1 < args.all.size() ? std::optional(args.all[i + 1]) : std::nullopt;
  return std::nullopt;
}

std::string read_all(std::istream& in) {
  std::string bytes;
  std::array<char, 65536> block;
  while (in.read(block.data(), block.size()) || in.gcount() > 0) bytes.append(block.data(), static_cast<std::size_t>(in.gcount()));
  return bytes;
}

std::string read_text(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return "";
  std::ifstream in(file, std::ios::binary);
  return read_all(in);
}

void write_through(const fs::path& file, const std::string& bytes, const char* suffix) {
  const fs::path tmp = file.string() + suffix;
  if (file.has_parent_path()) fs::create_directories(file.parent_path());
  std::ofstream(tmp, std::ios::binary | std::ios::trunc) << bytes;
  fs::rename(tmp, file);
}

std::string editor_version(const std::string& self) {
  if (const auto resource = qor::platform::read_version_resource(self)) {
    if (const auto product = resource->query("040904b0", "ProductVersion")) return product->substr(0, product->find('_'));
  }
  const fs::path exe(self);
  if (exe.filename() == "Unity" && exe.parent_path().filename() == "Editor") {
    const std::string folder = exe.parent_path().parent_path().filename().string();
    if (!folder.empty()) return folder;
  }
  return DEFAULT_VERSION;
}

EditorLog::EditorLog(const Args& args) {
  if (!args.log.empty()) {
    const fs::path file(args.log);
    std::error_code ec;
    if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
    out_ = std::fopen(args.log.c_str(), "wb");
    owned_ = out_ != nullptr;
  } else if (args.has_log) {
    out_ = stdout;
  }
}

EditorLog::~EditorLog() {
  if (owned_) std::fclose(out_);
}

void EditorLog::line(const std::string& text) {
  if (out_ == nullptr) return;
  std::fputs(text.c_str(), out_);
  std::fputc('\n', out_);
  std::fflush(out_);
}

namespace {

void record_run(const fs::path& root, const Args& args) {
  Value run = Value::object();
  run["args"] = args.all;
  run["pid"] = static_cast<std::int64_t>(::getpid());
  Value creds = Value::array();
  for (const auto& name : qor::orchestrator::default_child_process_options().remove_env)
    if (std::getenv(name.c_str()) != nullptr) creds.push_back(name);
  run["credentials"] = creds;
  const fs::path file = root / ".qor" / "standin" / "runs.jsonl";
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::app) << qor::support::json::write_compact(run) << '\n';
}

// Numbers of a version ("2022.3.22f1" -> "2022.3.22.0"), as a file version.
std::string file_version(const std::string& version) {
  std::string out;
  int parts = 0;
  for (std::size_t i = 0; i < version.size() && parts < 3;) {
    std::size_t j = i;
    while (j < version.size() && version[j] >= '0' && version[j] <= '9') ++j;
    if (j == i) break;
    out += (parts ? "." : "") + version.substr(i, j - i);
    ++parts;
    if (j >= version.size() || version[j] != '.') break;
    i = j + 1;
  }
  return parts == 3 ? out + ".0" : version;
}

int install(const std::vector<std::string>& rest) {
  if (rest.size() < 2 || rest.size() > 3 || (rest.size() == 3 && rest[2] != "--no-version-resource")) {
    std::fputs("usage: unity-standin --install <editors> <version> [--no-version-resource]\n", stderr);
    return 2;
  }
  const fs::path exe = fs::path(rest[0]) / rest[1] / "Editor" / "Unity";
  std::error_code ec;
  fs::create_directories(exe.parent_path(), ec);
  fs::copy_file("/proc/self/exe", exe, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    std::fprintf(stderr, "unity-standin: cannot install %s: %s\n", exe.c_str(), ec.message().c_str());
    return 1;
  }
  fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  const fs::path resource = exe.string() + std::string(qor::platform::VERSION_RESOURCE_SUFFIX);
  fs::remove(resource, ec);
  if (rest.size() == 2) {
    // A release editor's product version carries its changeset after "_".
    const std::string changeset = qor::support::sha256_hex(rest[1]).substr(0, 12);
    Value doc = Value::object();
    doc["translations"] = Value::array({Value::array({1033, 1200})});
    doc["strings"] = {{"040904b0", {{"ProductVersion", rest[1] + "_" + changeset},
                                    {"FileVersion", file_version(rest[1])}}}};
    std::ofstream(resource, std::ios::binary) << qor::support::json::write_pretty(doc) << '\n';
  }
  std::printf("%s\n", exe.c_str());
  return 0;
}

}  // namespace
}  // namespace standin

int main(int argc, char** argv) {
  using namespace standin;
  if (argc > 1 && std::string(argv[1]) == "--install")
    return install(std::vector<std::string>(argv + 2, argv + argc));

  const Args args = parse_args(argc, argv);
  if (args.project.empty()) {
    std::fputs("unity-standin: -projectPath is required\n", stderr);
    return 2;
  }
  fs::path root = fs::absolute(args.project).lexically_normal();
  if (!root.has_filename()) root = root.parent_path();
  const auto scenario = load_scenario(args, root);
  if (scenario) hold_at(*scenario, "start", root);
  fs::create_directories(root / "Temp");
  const int lock = ::open((root / "Temp" / "UnityLockfile").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    std::fputs("unity-standin: the project is open in another editor\n", stderr);
    return 3;
  }
  record_run(root, args);
  if (scenario && !scenario->unreadable && scenario->doc.value("answer", std::string()) == "editor") {
    hold_at(*scenario, "open", root);
    return package_answer(args, root);
  }
  if (scenario) return play_scenario(args, root, *scenario);
  return package_answer(args, root);
}
