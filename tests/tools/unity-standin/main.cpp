// unity-standin: the Unity editor as the provider sees it, for tests.
//
//   Unity [-batchmode] [-quit] -projectPath <root> -executeMethod <method>
//         -qorRequest <request> -qorResult <result> [-logFile <log>] [others…]
//
// Other switches are ignored (a switch's value is skipped when it does not
// start with "-"). While it runs it holds an exclusive flock on
// <root>/Temp/UnityLockfile, as an open editor does. Every run appends one
// line to <root>/.qor/standin/runs.jsonl: its arguments, its pid and which
// credential variables it received.
//
// What it does comes from <root>/.qor/standin/<commandId>.json, else
// <root>/.qor/standin/scenario.json there, members all optional:
//   "log":      [{"afterMs": n, "line": "…"}]   lines appended to the log file
//   "files":    [{"path": "relative", "text": "…"} | {"path": "…", "png": true}]
//   "result":   a text written as the result file as it stands, or an
//               object {"status": "succeeded"|"failed"|"rejected"} written as
//               a result document for the request's commandId
//   "exitCode": n (default 0)
//   "signal":   n    the process ends itself by that signal instead
//   "sleepMs":  n    sleeps before ending (a hung editor: a large value)
//   "grandchild": true   starts a process that outlives the stand-in and
//               writes its pid to <root>/.qor/standin/grandchild.pid
// Without a scenario it answers as the editor package would: without the
// entry script of the method's entry point under Packages/com.nw-d.qor an
// error line and exit 1 with no result; otherwise the envelope checks of the
// entry point (protocol version, operation), "succeeded" when they pass,
// written through <result>.tmp and a rename, exit 0 only on "succeeded".

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orchestrator/process/runner.h"
#include "support/codec/codec.h"
#include "support/json/json.h"
#include "unity-bridge/bridge_request.h"

namespace {

namespace fs = std::filesystem;
using qor::codec::Value;

struct Args {
  std::vector<std::string> all;
  std::string project, method, request, result, log;
};

Args parse_args(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) a.all.emplace_back(argv[i]);
  const std::map<std::string, std::string Args::*> valued = {{"-projectPath", &Args::project},
                                                             {"-executeMethod", &Args::method},
                                                             {"-qorRequest", &Args::request},
                                                             {"-qorResult", &Args::result},
                                                             {"-logFile", &Args::log}};
  for (std::size_t i = 0; i < a.all.size(); ++i) {
    const auto it = valued.find(a.all[i]);
    if (it != valued.end() && i + 1 < a.all.size()) a.*(it->second) = a.all[++i];
  }
  return a;
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void append_line(const fs::path& file, const std::string& line) {
  if (file.empty()) return;
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out << line << '\n';
  out.flush();
}

void write_through_tmp(const fs::path& file, const std::string& bytes) {
  const fs::path tmp = file.string() + ".tmp";
  std::ofstream(tmp, std::ios::binary | std::ios::trunc) << bytes;
  fs::rename(tmp, file);
}

// A 1×1 PNG.
const unsigned char PNG[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
                             0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
                             0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78,
                             0x9c, 0x63, 0x60, 0x00, 0x02, 0x00, 0x00, 0x05, 0x00, 0x01, 0xe9, 0xfa, 0xdc, 0xd8,
                             0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

std::string result_document(int schema, const std::string& command_id, const std::string& status,
                            const std::string& diagnostic) {
  Value doc = Value::object();
  doc["schemaVersion"] = schema;
  doc["commandId"] = command_id;
  doc["status"] = status;
  doc["changedPaths"] = Value::array();
  doc["diagnostics"] = Value::array();
  if (!diagnostic.empty())
    doc["diagnostics"].push_back(Value{{"code", "bridge.rejected"}, {"severity", "error"}, {"message", diagnostic}});
  doc["data"] = Value::object();
  return qor::support::json::write_pretty(doc);
}

void record_run(const fs::path& root, const Args& args) {
  Value run = Value::object();
  run["args"] = args.all;
  run["pid"] = static_cast<std::int64_t>(::getpid());
  Value creds = Value::array();
  for (const auto& name : qor::orchestrator::default_child_process_options().remove_env)
    if (std::getenv(name.c_str()) != nullptr) creds.push_back(name);
  run["credentials"] = creds;
  append_line(root / ".qor" / "standin" / "runs.jsonl", qor::support::json::write_compact(run));
}

void start_grandchild(const fs::path& root) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (;;) ::pause();
  }
  if (pid > 0) {
    const fs::path file = root / ".qor" / "standin" / "grandchild.pid";
    write_through_tmp(file, std::to_string(pid));
  }
}

// The default answer of the editor package, without a scenario.
int package_answer(const fs::path& root, const Args& args, const std::optional<qor::bridge::BridgeCommand>& command) {
  const bool production = args.method == "Qor.Editor.Bridge.WykProductionEntryPoint.Run";
  const fs::path script = root / "Packages" / "com.nw-d.qor" / "Editor" /
                          (production ? "Wyk/WykProductionEntryPoint.cs" : "Bridge/BridgeEntryPoint.cs");
  if (!fs::is_regular_file(script)) {
    append_line(args.log, "error: executeMethod class '" + args.method + "' could not be found.");
    return 1;
  }
  if (!command) {
    write_through_tmp(args.result, result_document(production ? 5 : 1, "", "rejected", "request unreadable"));
    return 1;
  }
  const auto op = static_cast<std::size_t>(command->operation);
  const bool wyk_op = op >= 16;
  const bool schema_ok = production ? command->schema_version == 5
                                    : command->schema_version >= 1 && command->schema_version <= 4;
  const bool op_ok = production == wyk_op;
  const bool id_ok = command->command_id.size() <= 128;
  if (!schema_ok || !op_ok || !id_ok) {
    write_through_tmp(args.result, result_document(command->schema_version, command->command_id, "rejected",
                                                   "request not served by this entry point"));
    return 1;
  }
  if (production) append_line(args.log, "[QOR] stage=bridge");
  write_through_tmp(args.result, result_document(command->schema_version, command->command_id, "succeeded", ""));
  if (production) append_line(args.log, "[QOR] stage=finishing");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = parse_args(argc, argv);
  if (args.project.empty()) {
    std::fputs("unity-standin: -projectPath is required\n", stderr);
    return 2;
  }
  const fs::path root = args.project;
  fs::create_directories(root / "Temp");
  const int lock = ::open((root / "Temp" / "UnityLockfile").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    std::fputs("unity-standin: the project is open in another editor\n", stderr);
    return 3;
  }
  record_run(root, args);

  std::optional<qor::bridge::BridgeCommand> command;
  if (!args.request.empty()) {
    auto decoded = qor::codec::decode_text<qor::bridge::BridgeCommand>(read_text(args.request));
    if (decoded) command = std::move(*decoded);
  }
  const fs::path standin = root / ".qor" / "standin";
  fs::path scenario_file = command ? standin / (command->command_id + ".json") : fs::path();
  if (scenario_file.empty() || !fs::exists(scenario_file)) scenario_file = standin / "scenario.json";
  if (!fs::exists(scenario_file)) return package_answer(root, args, command);

  auto parsed = qor::support::json::parse(read_text(scenario_file));
  if (!parsed || !parsed->is_object()) {
    std::fputs("unity-standin: unreadable scenario\n", stderr);
    return 2;
  }
  const Value& s = *parsed;
  if (s.contains("grandchild") && s["grandchild"].get<bool>()) start_grandchild(root);
  if (s.contains("log"))
    for (const auto& entry : s["log"]) {
      std::this_thread::sleep_for(std::chrono::milliseconds(entry.value("afterMs", 0)));
      append_line(args.log, entry.value("line", std::string()));
    }
  if (s.contains("files"))
    for (const auto& f : s["files"]) {
      const fs::path file = root / f["path"].get<std::string>();
      fs::create_directories(file.parent_path());
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      if (f.value("png", false))
        out.write(reinterpret_cast<const char*>(PNG), sizeof PNG);
      else
        out << f.value("text", std::string());
    }
  if (s.contains("result") && !args.result.empty()) {
    const Value& r = s["result"];
    if (r.is_string())
      write_through_tmp(args.result, r.get<std::string>());
    else
      write_through_tmp(args.result, result_document(command ? command->schema_version : 1,
                                                     command ? command->command_id : "",
                                                     r.value("status", std::string("succeeded")), ""));
  }
  if (s.contains("sleepMs")) std::this_thread::sleep_for(std::chrono::milliseconds(s["sleepMs"].get<std::int64_t>()));
  if (s.contains("signal")) {
    const int sig = s["signal"].get<int>();
    ::signal(sig, SIG_DFL);
    ::kill(::getpid(), sig);
  }
  return s.value("exitCode", 0);
}
