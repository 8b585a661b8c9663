#pragma once
// What the deployment tests share: a sink that records every report as one
// line, stand-in Unity command-line tools written as shell scripts (run by
// the real runner, as unity.exe would be), a signer check that accepts the
// files a test names, and the lock folder at a scratch path.

#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "orchestrator/deployment/backend.h"
#include "platform/named_mutex.h"
#include "project-manager/deployment/unity_tools.h"
#include "tests/support/source_texts.h"

namespace qor::pm::test {

// The lock folder a scratch path names, as the configuration would give it.
inline platform::NamedMutexFolder lock_folder_at(const std::filesystem::path& scratch) {
  return platform::named_mutex_folder_at(support::testing::SourceTexts::configured(scratch.string()));
}

// "phase[ source][ editorVersion][ completed/total][ cause]", "-" for a
// missing total.
inline std::string activity_line(const orchestrator::DeploymentActivity& a) {
  std::string out(codec::Words<orchestrator::DeploymentPhase>::names[static_cast<std::size_t>(a.phase)]);
  if (a.source) out += " " + std::string(codec::Words<orchestrator::EditorSource>::names[static_cast<std::size_t>(*a.source)]);
  if (a.editor_version) out += " " + *a.editor_version;
  if (a.completed_bytes) {
    out += " " + std::to_string(*a.completed_bytes) + "/" + (a.total_bytes ? std::to_string(*a.total_bytes) : "-");
  }
  if (a.cause) out += " " + *a.cause;
  return out;
}

// Records every report; answers `answer` to the first report whose line
// equals `answer_at`.
class RecordingSink final : public orchestrator::ActivitySink {
 public:
  std::optional<std::string> report(const orchestrator::DeploymentActivity& a) override {
    lines.push_back(activity_line(a));
    if (!answered && lines.back() == answer_at) {
      answered = true;
      return answer;
    }
    return std::nullopt;
  }
  std::vector<std::string> lines;
  std::string answer_at;
  std::optional<std::string> answer = std::string("qor.deployment.cancelled");
  bool answered = false;
};

// Accepts the files whose path is in `accepted` (any names); all files when
// `accept_all`.
inline SignerCheck accepting(std::set<std::string> accepted, bool accept_all = false) {
  return [accepted = std::move(accepted), accept_all](const std::filesystem::path& file,
                                                      std::span<const std::string> names) {
    return !names.empty() && (accept_all || accepted.count(file.string()) > 0);
  };
}

// An installer left running until the test ends it.
class HeldInstaller final : public orchestrator::RunningInstaller {
 public:
  void wait() const override {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [&] { return done_; });
  }
  void end() {
    std::lock_guard lock(mutex_);
    done_ = true;
    ended_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable ended_;
  bool done_ = false;  // guarded by mutex_
};

// Calls `attempt` every 10 ms while it answers busy, up to `tries` times;
// its last answer.
template <typename Attempt>
std::optional<std::string> while_busy(Attempt attempt, int tries = 1000) {
  std::optional<std::string> answer = attempt();
  for (int i = 0; i < tries && answer == "qor.deployment.busy"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    answer = attempt();
  }
  return answer;
}

// A shell text holding `text` exactly, single-quoted.
inline std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// What a stand-in Unity tool answers.
struct StandInTool {
  std::string version = "1.0.0-beta.11";
  std::string install_help = "Usage: unity install <version> --changeset --dry-run --force --architecture";
  std::string modules_help = "Usage: unity install-modules --editor-version --module";
  std::string hub_help = "commands: install install-modules install-path";
  std::string install_path = "D:\\Unity";
  std::string dry_run;           // printed by "install … --dry-run"
  int dry_run_exit = 0;
  std::string modules;           // printed by install-modules
  int modules_exit = 0;
  std::string install;           // printed by a Hub install
  int install_exit = 0;
  std::string registration = R"({"success":true,"command":"editors","errors":[]})";
  int registration_exit = 0;
  std::filesystem::path log;     // when set, each run appends its arguments as one line
};

// Writes `tool` as an executable script at `path`.
inline void write_stand_in_tool(const std::filesystem::path& path, const StandInTool& tool) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::trunc);
  out << "#!/bin/sh\n";
  if (!tool.log.empty()) out << "printf '%s\\n' \"$*\" >> " << shell_quoted(tool.log.string()) << "\n";
  auto answer = [&](const std::string& text, int code) {
    return "printf '%s\\n' " + shell_quoted(text) + "; exit " + std::to_string(code) + ";;\n";
  };
  out << "if [ \"$1\" = \"--\" ]; then shift 2; fi\n";
  out << "case \"$*\" in\n";
  out << "  --version) " << answer(tool.version, 0);
  out << "  'install --help') " << answer(tool.install_help, 0);
  out << "  'install-modules --help') " << answer(tool.modules_help, 0);
  out << "  help) " << answer(tool.hub_help, 0);
  out << "  'install-path --get') " << answer(tool.install_path, 0);
  out << "  *--dry-run) " << answer(tool.dry_run, tool.dry_run_exit);
  out << "  *install-modules*) " << answer(tool.modules, tool.modules_exit);
  out << "  *'editors add'*) " << answer(tool.registration, tool.registration_exit);
  out << "  install*) " << answer(tool.install, tool.install_exit);
  out << "esac\nexit 3\n";
  out.close();
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

}  // namespace qor::pm::test
