// Scenarios: what a test tells the stand-in to do instead of the package's
// rules (the members are listed at the top of main.cpp).

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "standin.h"

namespace standin {

namespace {

// A 1×1 PNG.
const unsigned char PNG[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
                             0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
                             0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78,
                             0x9c, 0x63, 0x60, 0x00, 0x02, 0x00, 0x00, 0x05, 0x00, 0x01, 0xe9, 0xfa, 0xdc, 0xd8,
                             0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// An empty name means the run has no log. The stream is a temporary that closes at the end of the
// statement, so each line is in the file before the next scenario step begins.
void append_line(const std::string& file, const std::string& line) {
  if (file.empty()) return;
  const fs::path path(file);
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::app) << line << '\n';
}

// The child loops on pause and never returns into the scenario code, so it lives until a signal
// ends it; the parent goes on at once.
void start_grandchild(const fs::path& root) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (;;) ::pause();
  }
  // A failed fork gives -1 and leaves no pid file.
  if (pid > 0) write_through(root / ".qor" / "standin" / "grandchild.pid", std::to_string(pid));
}

// The search resumes behind the inserted text, so a `to` that contains `from` cannot loop: "a" to
// "aa" turns "aba" into "aabaa". `from` must not be empty.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Every text inside `v` with the template's placeholders filled in.
void fill_placeholders(Value& v, const Command* command, const fs::path& root) {
  if (v.is_string()) {
    std::string text = v.get<std::string>();
    replace_all(text, "{commandId}", command ? command->command_id : "");
    replace_all(text, "{operation}", command ? command->operation : "");
    replace_all(text, "{projectRoot}", root.string());
    v = text;
  } else if (v.is_structured()) {
    // Recurses into array items and object values in place; object keys keep their placeholders.
    for (auto& item : v) fill_placeholders(item, command, root);
  }
}

// The template laid over the entry point's own result for the command.
std::string templated_result(Value tmpl, const Args& args, const Command* command, const fs::path& root) {
  // `tmpl` is a by-value copy, so filling it leaves the scenario document unchanged.
  fill_placeholders(tmpl, command, root);
  const bool production = args.method == PRODUCTION_ENTRY;
  const std::string status = tmpl.value("status", std::string("succeeded"));
  Value result = production ? production_result(command, status) : core_result(command, status);
  // These lists replace the entry point's own outright, while "data" below is merged key by key,
  // so its unnamed members survive.
  for (const char* list : {"changedPaths", "diagnostics"})
    if (tmpl.contains(list)) result[list] = tmpl[list];
  if (tmpl.contains("data") && tmpl["data"].is_object())
    for (const auto& [key, value] : tmpl["data"].items()) result["data"][key] = value;
  return production ? serialize_production_result(result) : serialize_core_result(result);
}

}  // namespace

void write_png(const fs::path& file) {
  if (file.has_parent_path()) fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(PNG), sizeof PNG);
}

void write_turntable_frames(const fs::path& root, const std::string& command_id, int drop, int enlarge) {
  const fs::path folder = root / ".qor" / "turntables" / command_id;
  for (int index = 0; index < 60; ++index) {
    // The default of -1 matches no index from 0 to 59, so by default nothing is dropped or
    // enlarged.
    if (index == drop) continue;
    char name[32];
    std::snprintf(name, sizeof name, "frame-%02d.png", index);
    write_png(folder / name);
    if (index == enlarge) {
      std::ofstream out(folder / name, std::ios::binary | std::ios::app);
      // 0xA0000 is 655360 bytes (640 KiB). The 68-byte image plus 655293 zeros makes 655361.
      // write_png truncates first, so a repeated run ends at the same size.
      out << std::string(0xA0000 + 1 - sizeof PNG, '\0');
    }
  }
}

std::optional<Scenario> load_scenario(const Args& args, const fs::path& root) {
  std::optional<Command> command;
  if (!args.request.empty()) {
    // A request that does not parse to an object leaves `command` empty; a scenario can still be
    // found through the shared files.
    if (auto doc = qor::support::json::parse(read_text(args.request)); doc && doc->is_object())
      command = read_command(*doc);
  }
  const fs::path folder = root / ".qor" / "standin";
  fs::path file = command ? folder / (command->command_id + ".json") : fs::path();
  // `file` is empty exactly when there is no command, so testing it first keeps `command->` from
  // being reached without one.
  if (file.empty() || command->command_id.empty() || !fs::is_regular_file(file)) file = folder / "scenario.json";
  if (!fs::is_regular_file(file)) {
    std::error_code ec;
    file = fs::read_symlink("/proc/self/exe", ec).string() + ".scenario.json";
  }
  if (!fs::is_regular_file(file)) return std::nullopt;

  Scenario scenario;
  scenario.command = command;
  auto parsed = qor::support::json::parse(read_text(file));
  if (!parsed || !parsed->is_object()) {
    // Returned as a scenario rather than none, so that play_scenario fails with exit code 2
    // instead of the caller falling back to the package's answer.
    scenario.unreadable = true;
    return scenario;
  }
  Value& s = scenario.doc;
  s = *parsed;
  if (command && s.contains("operations") && s["operations"].contains(command->operation)) {
    const Value override = s["operations"][command->operation];  // a copy: `s` grows below
    // Replaces whole top-level members, without a deep merge: "exitCode" 0 with an operation entry
    // of 3 gives 3, and an overriding "files" list drops the general one.
    for (const auto& [key, value] : override.items()) s[key] = value;
  }
  return scenario;
}

namespace {

// Notes the arrival in <until>.reached and waits until the test creates
// <until>; a test that went away (its folder removed) releases it too, so no
// stand-in is left waiting.
void wait_for_release(const fs::path& until, const fs::path& root) {
  // Written before the wait starts, so a test that sees this file knows the process has got here.
  write_through(until.string() + ".reached", std::to_string(::getpid()));
  std::error_code ec;
  // With `ec`, file system errors do not throw: a failed look at `until` keeps waiting, a failed
  // look at `root` ends the wait.
  while (!fs::exists(until, ec) && fs::is_directory(root, ec))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

void hold_at(const Scenario& scenario, const std::string& point, const fs::path& root) {
  if (scenario.unreadable || !scenario.doc.contains("holds") || !scenario.doc["holds"].is_array()) return;
  for (const auto& hold : scenario.doc["holds"]) {
    // Matching holds are waited for one after another in list order. `until` is used as written,
    // not joined to `root`.
    if (!hold.is_object() || text_of(hold, "at") != point || text_of(hold, "until").empty()) continue;
    wait_for_release(text_of(hold, "until"), root);
  }
}

int play_scenario(const Args& args, const fs::path& root, const Scenario& scenario) {
  if (scenario.unreadable) {
    std::fputs("unity-standin: unreadable scenario\n", stderr);
    return 2;
  }
  const Value& s = scenario.doc;
  const Command* command = scenario.command ? &*scenario.command : nullptr;
  hold_at(scenario, "open", root);
  if (s.value("grandchild", false)) start_grandchild(root);
  for (const auto& entry : s.value("log", Value::array())) {
    if (const std::string until = text_of(entry, "until"); !until.empty()) wait_for_release(until, root);
    // Delays add up because they run in sequence: entries with 100 and 50 are logged after about
    // 100 and 150 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(entry.value("afterMs", 0)));
    append_line(args.log, entry.value("line", std::string()));
  }
  for (const auto& f : s.value("files", Value::array())) {
    const fs::path target = root / f["path"].get<std::string>();
    fs::create_directories(target.parent_path());
    if (f.value("png", false))
      write_png(target);
    else
      std::ofstream(target, std::ios::binary | std::ios::trunc) << f.value("text", std::string());
  }
  // {"turntable": {"drop": 17}} or {"enlarge": 3}: a bake that wrote its
  // frames with one missing or one too large.
  if (command && s.contains("turntable") && s["turntable"].is_object()) {
    write_turntable_frames(root, command->command_id, s["turntable"].value("drop", -1),
                           s["turntable"].value("enlarge", -1));
  }
  if (s.contains("result") && !args.result.empty()) {
    const Value& r = s["result"];
    // A text result is written verbatim, placeholders included, so it need not be valid JSON;
    // other values go through the template.
    write_through(args.result, r.is_string() ? r.get<std::string>() : templated_result(r, args, command, root));
  }
  // The result is already written here, so a test can read it while the process is still alive.
  hold_at(scenario, "exit", root);
  if (s.contains("sleepMs")) std::this_thread::sleep_for(std::chrono::milliseconds(s["sleepMs"].get<std::int64_t>()));
  if (s.contains("signal")) {
    // The default action is restored so that an inherited ignore cannot swallow the signal. One
    // whose default does not end the process falls through to "exitCode".
    const int sig = s["signal"].get<int>();
    ::signal(sig, SIG_DFL);
    ::kill(::getpid(), sig);
  }
  return s.value("exitCode", 0);
}

}  // namespace standin
