/*
 * Turns observed facts about a Hub installation into a launch target, starts that target as a
 * child process and waits until the licensing client shows in the process list. Both ensure
 * functions go through one shared attempt, which holds a process-wide lock from its first process
 * check to its answer. The attempt lists, launches, tells time and sleeps only through the
 * environment passed in, so a simulated clock can drive the whole wait. Resolving a target and
 * building its command start nothing.
 */
#include "provider-host/faces/unity_hub.h"

#include <sstream>
#include <thread>

#include "orchestrator/process/process_list.h"
#include "orchestrator/process/runner.h"
#include "platform/child_process.h"
#include "support/guarded.h"
#include "support/text.h"
#include "support/fs/foreign_files.h"

namespace qor::host {

namespace {

using support::json::Value;

// Null alike for facts that are no object, a missing member and a member of another type. The
// pointer refers into `facts`, so it holds only while that value lives unchanged.
const std::string* text_fact(const Value& facts, std::string_view name) {
  if (!facts.is_object()) return nullptr;
  const auto it = facts.find(name);
  return it != facts.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// A function-local static: built once on first use, even when several threads arrive together.
support::Guarded<bool>& startup_lock() {
  static support::Guarded<bool> lock("Unity Hub startup");
  return lock;
}

bool attempt(const std::optional<UnityHubLaunchTarget>& target, const std::function<bool()>* cancelled,
             const HubStartEnvironment& env) {
  auto held = startup_lock().lock();
  // Checked under the lock, so a caller that waited behind another attempt sees the client which
  // that attempt brought up and launches no second Hub. It precedes the target check: a running
  // client gives true even without a target.
  if (is_licensing_client_running(env.list_process_names())) return true;
  if (!target) return false;
  if (!env.launch(*target)) return false;
  // Taken after the launch returns, so time spent waiting for the lock or starting the process
  // does not count towards the 90 s.
  const auto started = env.now();
  for (;;) {
    // With a client that never shows, the list is read at 0, 1, ... 89 s and the pass at 90 s ends
    // here without another look.
    if (env.now() - started >= std::chrono::seconds(90)) return false;
    if (cancelled && (*cancelled)()) return false;
    if (is_licensing_client_running(env.list_process_names())) {
      // Neither the deadline nor `cancelled` is looked at during these 5 s: a client first seen at
      // 89 s gives true at 94 s.
      env.sleep(std::chrono::seconds(5));
      return true;
    }
    env.sleep(std::chrono::seconds(1));
  }
}

}  // namespace

ProcessNames list_process_names() {
  auto processes = orchestrator::list_running_processes();
  if (!processes) return std::nullopt;
  std::vector<std::string> names;
  names.reserve(processes->size());
  for (auto& p : *processes) names.push_back(std::move(p.executable_name));
  return names;
}

bool is_licensing_client_running(const ProcessNames& names) {
  if (!names) return false;
  for (const auto& name : *names)
    if (support::equals_ignore_ascii_case(name, LICENSING_CLIENT_PROCESS)) return true;
  return false;
}

std::optional<UnityHubLaunchTarget> resolve_unity_hub_launch_target(const Value& facts) {
  const std::string* exe = text_fact(facts, "exe");
  if (!exe) return std::nullopt;
  const std::string* via = text_fact(facts, "via");
  // A missing `via` or one that is not a text also means the plain executable.
  if (!via || *via != "package") return UnityHubLaunchTarget{UnityHubLaunchTarget::Kind::executable, *exe};

  const std::string* package = text_fact(facts, "package");
  if (!package) return std::nullopt;
  const auto first = package->find('_');
  if (first == std::string::npos) return std::nullopt;
  const std::string name = package->substr(0, first);
  const std::string publisher = package->substr(package->rfind('_') + 1);
  // The executable lies in the package's "app" folder.
  const std::filesystem::path app = std::filesystem::path(*exe).parent_path();
  // A bare file name has no parent folder and a root such as "/" has no relative part, so there is
  // no package folder to look in.
  if (app.empty() || !app.has_relative_path()) return std::nullopt;
  const std::string id = read_appx_application_id(app.parent_path()).value_or("UnityHub");
  return UnityHubLaunchTarget{UnityHubLaunchTarget::Kind::packaged_app, name + "_" + publisher + "!" + id};
}

std::optional<std::string> read_appx_application_id(const std::filesystem::path& package_folder) {
  // Unity Hub's own file: links followed, never blocking, bounded.
  constexpr std::size_t kManifestLimit = std::size_t{4} << 20;
  auto read = support::read_foreign_file(package_folder / "AppxManifest.xml", kManifestLimit);
  if (!read) return std::nullopt;
  const std::string text = std::move(*read);
  // A plain text search, not an XML parse. The trailing space keeps `<Applications>` and
  // `<ApplicationX ` from matching.
  const auto application = text.find("<Application ");
  if (application == std::string::npos) return std::nullopt;
  const auto id = text.find("Id=\"", application);
  if (id == std::string::npos) return std::nullopt;
  const auto start = id + 4;
  const auto end = text.find('"', start);
  // Without a closing quote the rest of the text is the id.
  std::string value = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (value.empty()) return std::nullopt;
  return value;
}

HubLaunchCommand hub_launch_command(const UnityHubLaunchTarget& target) {
  if (target.kind == UnityHubLaunchTarget::Kind::executable) return {target.value, {}};
  return {"explorer.exe", {"shell:AppsFolder\\" + target.value}};
}

std::expected<void, std::string> launch_unity_hub(const UnityHubLaunchTarget& target) {
  if (target.kind == UnityHubLaunchTarget::Kind::packaged_app) {
    return std::unexpected(std::string("packaged applications cannot be started on this host"));
  }
  const HubLaunchCommand command = hub_launch_command(target);
  platform::SpawnRequest request;
  request.program = command.program;
  request.args = command.args;
  request.env_remove = orchestrator::default_child_process_options().remove_env;
  request.stdin_mode = platform::StdioMode::null;
  request.stdout_mode = platform::StdioMode::null;
  request.stderr_mode = platform::StdioMode::null;
  auto child = platform::spawn_child(request);
  if (!child) return std::unexpected(child.error());
  // Not tracked: a detached thread only collects its exit status so it
  // leaves no zombie behind.
  std::thread([pid = child->pid] { (void)platform::wait_child(pid); }).detach();
  // Success means only that the process was spawned; whether the Hub does its work shows later,
  // through the licensing client.
  return {};
}

// The steady clock is unaffected by changes to the system time, so these neither stretch nor cut
// the wait.
HubStartEnvironment system_hub_start_environment() {
  return HubStartEnvironment{
      .launch = launch_unity_hub,
      .list_process_names = [] { return list_process_names(); },
      .now = [] { return std::chrono::steady_clock::now(); },
      .sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
  };
}

bool ensure_unity_hub_started(const std::optional<UnityHubLaunchTarget>& target, const HubStartEnvironment& env) {
  return attempt(target, nullptr, env);
}

// `cancelled` is used only during this call. It is first asked after a successful launch, so it
// neither prevents the start nor shortens the wait for the lock.
bool ensure_unity_hub_started_cancellable(const std::optional<UnityHubLaunchTarget>& target,
                                          const std::function<bool()>& cancelled, const HubStartEnvironment& env) {
  return attempt(target, &cancelled, env);
}

}  // namespace qor::host
