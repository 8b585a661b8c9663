/*
 * Qualifies a Unity command-line tool, records it as an installer and later runs it to install the
 * editor or the Android modules. The probe at planning time is repeated before an install; its
 * record must equal the planned one, and the file it opened then does the real work. With the CLI
 * the editor goes through a dry run, the editor installer and a registration, while modules, and
 * the editor with the Hub, take one command. Mind the two meanings of an empty optional: from a
 * probe it says the tool did not qualify, from an install or result function it says success.
 */
#include "project-manager/deployment/unity_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "project-manager/deployment/unity_editor_install.h"
#include "project-manager/installers/deployment_codes.h"
#include "project-manager/installers/deployment_reports.h"
#include "support/codec/codec.h"
#include "support/digest.h"
#include "support/json/json.h"
#include "support/path_rules.h"
#include "support/text.h"
#include "support/utf8.h"
#include "support/fs/foreign_files.h"

namespace qor::pm {

namespace {

using orchestrator::ActivitySink;
using orchestrator::ChildProcessOutput;
using orchestrator::DeploymentInstaller;
using orchestrator::DeploymentPhase;
using orchestrator::DeploymentTarget;
using orchestrator::EditorSource;
using orchestrator::InstallerKind;
namespace json = support::json;

// Seconds for one run, not for a whole probe: qualifying the CLI takes four runs, so these may use
// up to 4 * 30 = 120 seconds, and the Hub's two runs up to 60.
constexpr std::uint64_t kProbeLimit = 30;
constexpr std::uint64_t kDryRunLimit = 120;
constexpr std::uint64_t kInstallLimit = 7200;
constexpr std::uint64_t kMaxHashedBytes = 268435456;

const std::vector<std::string> kModules = {"android", "android-sdk-ndk-tools", "android-open-jdk"};

// A run that ended without an exit code fails here too, because an empty optional never equals 0.
// Truncated output counts as a failure since the callers go on to search or parse the text, and a
// missing phrase might just have been cut off.
bool clean_exit(const ChildProcessOutput& out) {
  return !out.timed_out && !out.cancelled && out.exit_code == 0 && !out.output_truncated;
}

bool contains_all(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (text.find(n) == std::string_view::npos) return false;
  }
  return true;
}

bool path_exists(const std::filesystem::path& path) {
  const auto st = support::foreign_status(path);
  return st && *st;
}

// A tool that passed the probe and the file it was checked as, still open:
// every later run of the tool starts that file, whatever its name holds by then.
struct CheckedTool {
  DeploymentInstaller installer;
  support::UntrustedFile file;
};

// A run of the checked file that gave a clean exit, or none.
std::optional<ChildProcessOutput> clean_run(const UnityToolContext& ctx, const std::filesystem::path& program,
                                            const support::UntrustedFile& file, const std::vector<std::string>& args) {
  auto out = run_unity_cli(*ctx.runner, program, file.fd(), args, kProbeLimit);
  if (!out || !clean_exit(*out)) return std::nullopt;
  return std::move(*out);
}

// The probe; the file is opened once, after the checks of its name, and the
// signer, the runs and the digest all take that open file.
std::optional<CheckedTool> probe_checked(const UnityToolContext& ctx, const std::filesystem::path& program,
                                         InstallerKind kind, std::string_view expected_root) {
  if (kind != InstallerKind::unity_cli && kind != InstallerKind::hub_cli) return std::nullopt;
  if (!program.has_parent_path() || !is_plain_directory_chain(program.parent_path())) return std::nullopt;
  if (!program.is_absolute()) return std::nullopt;
  auto file = support::open_foreign_file(program);
  if (!file) return std::nullopt;
  // The signer is settled before the first run, so a tool whose signer is refused is never
  // started.
  if (!ctx.signer_check(open_file_name(file->fd()), ctx.pins.global_signers)) return std::nullopt;

  if (kind == InstallerKind::unity_cli) {
    auto version = clean_run(ctx, program, *file, {"--version"});
    if (!version || support::trim_white_space(version->stdout_text) != UNITY_CLI_VERSION) return std::nullopt;
    auto install_help = clean_run(ctx, program, *file, {"install", "--help"});
    if (!install_help) return std::nullopt;
    auto modules_help = clean_run(ctx, program, *file, {"install-modules", "--help"});
    if (!modules_help) return std::nullopt;
    // These are flags the later runs depend on: the dry run in editor_road uses --changeset,
    // --dry-run, --force and --architecture, and the module install uses --editor-version and
    // --module. A new flag there belongs in these lists too, or a tool lacking it would qualify
    // and then fail during the install.
    if (!contains_all(install_help->stdout_text,
                      {"Usage: unity install", "--changeset", "--dry-run", "--force", "--architecture"}) ||
        !contains_all(modules_help->stdout_text, {"Usage: unity install-modules", "--editor-version", "--module"})) {
      return std::nullopt;
    }
  } else {
    // The Hub is asked for no version; the fixed HUB_CLI_VERSION goes into the record, so a
    // replaced Hub at the same path is told apart by its digest.
    auto help = clean_run(ctx, program, *file, {"--", "--headless", "help"});
    if (!help || !contains_all(help->stdout_text, {"install-modules", "install-path"})) return std::nullopt;
  }

  const std::vector<std::string> path_args =
      kind == InstallerKind::unity_cli ? std::vector<std::string>{"install-path", "--get"}
                                       : std::vector<std::string>{"--", "--headless", "install-path", "--get"};
  auto path = clean_run(ctx, program, *file, path_args);
  // No install command below passes a target folder, so the tool puts things where its own setting
  // points. Demanding that this setting equals the expected root is what keeps an install from
  // landing elsewhere.
  if (!path || !same_windows_path(support::trim_white_space(path->stdout_text), expected_root)) return std::nullopt;

  const std::string location = program.string();
  if (!support::is_valid_utf8(location)) return std::nullopt;
  auto digest = sha256_of_sized_file(*file, 1, kMaxHashedBytes);
  if (!digest) return std::nullopt;
  // Stores expected_root as the caller spelled it, not as the tool printed it. The re-probe passes
  // the planned record's editor_root back in, so both records compare equal even if the tool
  // writes d:/unity for D:\Unity.
  return CheckedTool{DeploymentInstaller{kind, location,
                                         std::string(kind == InstallerKind::unity_cli ? UNITY_CLI_VERSION
                                                                                      : HUB_CLI_VERSION),
                                         *digest, std::string(expected_root)},
                     std::move(*file)};
}

}  // namespace

// The JSON result the Unity CLI prints with "--format json".
struct CliError {
  std::string code;
};
struct CliResult {
  bool success = false;
  std::string command;
  std::vector<CliError> errors;
};

}  // namespace qor::pm

namespace qor::codec {
// Specialisations of codec::Record have to stand in its own namespace and come before
// decode_text<CliResult> is used below, which is why qor::pm is closed and reopened around them.
template <>
struct Record<pm::CliError> {
  static constexpr std::string_view name = "CliError";
  static const Members<pm::CliError>& members() {
    static const auto m = codec::members<pm::CliError>(required("code", &pm::CliError::code));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::skip;
};
template <>
struct Record<pm::CliResult> {
  static constexpr std::string_view name = "CliResult";
  static const Members<pm::CliResult>& members() {
    static const auto m = codec::members<pm::CliResult>(required("success", &pm::CliResult::success),
                                                        required("command", &pm::CliResult::command),
                                                        required("errors", &pm::CliResult::errors));
    return m;
  }
  // Lets the dry run's result through, which also carries a data object that
  // check_dry_run_document reads separately.
  static constexpr auto unknown_keys = UnknownKeys::skip;
};
}  // namespace qor::codec

namespace qor::pm {

// The order is the order of preference, because the functions that take the list stop at the first
// tool that qualifies. A variable set to an empty text yields a relative path such as
// bin/unity.exe, which cannot pass the probe.
std::vector<std::filesystem::path> unity_cli_candidates(const ReadVariable& read) {
  std::vector<std::filesystem::path> out;
  if (auto home = read("UNITY_CLI_HOME")) out.push_back(std::filesystem::path(*home) / "bin" / "unity.exe");
  if (auto local = read("LOCALAPPDATA")) out.push_back(std::filesystem::path(*local) / "Unity" / "bin" / "unity.exe");
  return out;
}

// Works on the text alone, with no lookup in the file system. "d:/unity\" and "D:\Unity" both
// shrink to eight characters that differ only in case, so they match. Dots and doubled inner
// separators are kept, so D:\a\..\b does not equal D:\b.
bool same_windows_path(std::string_view a, std::string_view b) {
  auto norm = [](std::string_view s) {
    std::string t(s);
    for (char& c : t) {
      if (c == '/') c = '\\';
    }
    while (!t.empty() && t.back() == '\\') t.pop_back();
    return t;
  };
  const std::string x = norm(a);
  const std::string y = norm(b);
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(x[i]) != lower(y[i])) return false;
  }
  return true;
}

std::optional<std::string> hash_file_contents(const std::filesystem::path& path) {
  return sha256_of_sized_file(path, 1, kMaxHashedBytes);
}

// An error here means the runner gave no result at all. A run that timed out, was cancelled or
// exited with a failure still returns a value, so each caller must judge the flags and the exit
// code itself.
std::expected<ChildProcessOutput, std::string> run_unity_cli(const orchestrator::ProcessRunner& runner,
                                                             const std::filesystem::path& program, int program_fd,
                                                             const std::vector<std::string>& args,
                                                             std::uint64_t limit_seconds) {
  auto options = orchestrator::default_child_process_options();
  options.program = program.string();
  options.program_fd = program_fd;
  options.args = args;
  // UNITY_FORMAT goes as well, so an inherited setting cannot change the output that the callers
  // compare or parse; where JSON is wanted they pass --format json.
  for (const char* name : {"UNITY_SERVICE_ACCOUNT_ID", "UNITY_SERVICE_ACCOUNT_SECRET", "UNITY_AUTH_TOKEN", "UNITY_FORMAT"}) {
    options.remove_env.emplace_back(name);
  }
  for (const char* name : {"UNITY_NO_CLOUD", "UNITY_NO_PAGER", "UNITY_NO_UPDATE_CHECK", "UNITY_NON_INTERACTIVE"}) {
    options.env[name] = "1";
  }
  options.max_output_bytes = 65536;
  options.time_limit = orchestrator::RunDuration{limit_seconds, 0};
  auto result = runner.run(options);
  if (!result) return std::unexpected(deploy_code::process_failed);
  return std::move(*result);
}

// The open file is dropped on return, so the record alone gives no hold on the tool;
// run_unity_cli_install therefore probes again before it installs anything.
std::optional<DeploymentInstaller> probe_unity_cli(const UnityToolContext& ctx, const std::filesystem::path& program,
                                                   InstallerKind kind, std::string_view expected_root) {
  auto checked = probe_checked(ctx, program, kind, expected_root);
  if (!checked) return std::nullopt;
  return std::move(checked->installer);
}

orchestrator::DeploymentObservation observe_unity_cli(const UnityToolContext& ctx,
                                                      const std::vector<std::filesystem::path>& candidates,
                                                      std::string_view expected_root) {
  std::optional<DeploymentInstaller> verified;
  for (const auto& c : candidates) {
    if ((verified = probe_unity_cli(ctx, c, InstallerKind::unity_cli, expected_root))) break;
  }
  std::optional<std::filesystem::path> existing;
  for (const auto& c : candidates) {
    if (path_exists(c)) {
      existing = c;
      break;
    }
  }
  orchestrator::DeploymentObservation o;
  o.component = "unity_cli";
  if (verified) {
    o.presence = orchestrator::ComponentPresence::verified;
    o.location = verified->location;
    o.version = verified->version;
  } else if (existing) {
    o.presence = orchestrator::ComponentPresence::unsuitable;
    // This candidate did not pass the probe's UTF-8 check for certain, so its name is converted
    // lossily; the version stays unset because nothing confirmed it.
    o.location = support::to_utf8_lossy(existing->string());
  } else {
    o.presence = orchestrator::ComponentPresence::missing;
  }
  return o;
}

std::optional<DeploymentInstaller> find_usable_unity_cli(const UnityToolContext& ctx,
                                                         const std::vector<std::filesystem::path>& candidates,
                                                         const std::optional<std::string>& hub_executable,
                                                         std::string_view expected_root) {
  // The root is checked here before any candidate, since the probe compares it only as text and
  // never looks at the folder itself. A root that does not map to a path on this host gives none.
  const auto root = ctx.host_path(expected_root);
  if (!root || !is_plain_directory_chain(*root)) return std::nullopt;
  for (const auto& c : candidates) {
    if (auto found = probe_unity_cli(ctx, c, InstallerKind::unity_cli, expected_root)) return found;
  }
  if (hub_executable) return probe_unity_cli(ctx, *hub_executable, InstallerKind::hub_cli, expected_root);
  return std::nullopt;
}

// The order of the checks decides which code wins: how the run ended, then whether its text is
// readable, then target and command, and the exit code last. For example, exit code 0 with a
// result for install while android_modules was asked gives vendor_result_unreadable, not success.
std::optional<std::string> map_cli_install_result(const ChildProcessOutput& output, DeploymentTarget target) {
  if (output.timed_out || output.cancelled || !output.process_tree_ended) return deploy_code::process_failed;
  if (output.output_truncated) return deploy_code::vendor_result_unreadable;
  auto result = codec::decode_text<CliResult>(output.stdout_text);
  if (!result) return deploy_code::vendor_result_unreadable;
  std::string_view expected;
  if (target == DeploymentTarget::unity_editor) {
    expected = "install";
  } else if (target == DeploymentTarget::android_modules) {
    expected = "install-modules";
  } else {
    return deploy_code::action_refused;
  }
  if (result->command != expected) return deploy_code::vendor_result_unreadable;
  if (!output.exit_code) return deploy_code::install_failed;
  // Exit code 6 with success false is the one combination searched for INSTALL_FAILED. The same
  // error with exit code 1 falls through to the plain install_failed at the end.
  if (*output.exit_code == 6 && !result->success) {
    for (const auto& e : result->errors) {
      if (e.code == "INSTALL_FAILED") return deploy_code::vendor_install_failed;
    }
    return deploy_code::install_failed;
  }
  if (*output.exit_code == 0 && result->success && result->errors.empty()) return std::nullopt;
  return deploy_code::install_failed;
}

std::optional<std::string> check_editor_registration_result(const ChildProcessOutput& output) {
  auto doc = json::parse(output.stdout_text);
  if (!doc || !clean_exit(output) || !output.process_tree_ended || !doc->is_object()) {
    return deploy_code::editor_registration_failed;
  }
  const auto& v = *doc;
  // Each key is checked for presence and type before its value is read, so a result of another
  // shape yields the code instead of a failed read. The order of these terms therefore matters.
  const bool ok = v.contains("success") && v["success"].is_boolean() && v["success"].get<bool>() &&
                  v.contains("command") && v["command"].is_string() && v["command"].get<std::string>() == "editors" &&
                  v.contains("errors") && v["errors"].is_array() && v["errors"].empty();
  if (!ok) return deploy_code::editor_registration_failed;
  return std::nullopt;
}

namespace {

// Whether the dry run's document names exactly the pinned editor build.
std::optional<std::string> check_dry_run_document(std::string_view text, const UnityPins& pins) {
  auto doc = json::parse(text);
  if (!doc) return deploy_code::vendor_result_unreadable;
  // Points into doc, so it is valid only while doc lives. It stays null when data.editor is
  // missing or not an object, and text_is may be called only after that has been ruled out.
  const json::Value* editor = nullptr;
  if (doc->is_object() && doc->contains("data") && (*doc)["data"].is_object() && (*doc)["data"].contains("editor") &&
      (*doc)["data"]["editor"].is_object()) {
    editor = &(*doc)["data"]["editor"];
  }
  auto text_is = [&](const char* key, std::string_view want) {
    return editor->contains(key) && (*editor)[key].is_string() && (*editor)[key].get<std::string>() == want;
  };
  // An empty pinned checksum counts as a mismatch, so without a pin no build passes, even if the
  // tool reports an empty checksum itself.
  if (!editor || !text_is("version", EDITOR_VERSION) || !text_is("architecture", EDITOR_ARCHITECTURE) ||
      pins.cli_checksum.empty() || !text_is("checksum", pins.cli_checksum)) {
    return deploy_code::editor_source_changed;
  }
  return std::nullopt;
}

std::optional<std::string> editor_road(const UnityToolContext& ctx, const CheckedTool& tool,
                                       const support::RootName& data_root,
                                       const orchestrator::EditorDownloadPolicy& policy, ActivitySink& sink) {
  if (auto code = sink.report(deployment_activity(DeploymentPhase::resolving_source, EditorSource::official))) {
    return code;
  }
  const DeploymentInstaller& installer = tool.installer;
  const std::string changeset(EDITOR_CHANGESET);
  auto dry = run_unity_cli(*ctx.runner, installer.location, tool.file.fd(),
                           {"--no-log-proxy", "--format", "json", "install", std::string(EDITOR_VERSION), "--changeset",
                            changeset, "--architecture", std::string(EDITOR_ARCHITECTURE), "--force", "--dry-run"},
                           kDryRunLimit);
  // A runner failure is returned as it is, while a dry run that started but went wrong, a timeout
  // included, ends in hub_fallback_required below. The underlying cause is then visible only in
  // the source_failed report.
  if (!dry) return dry.error();
  std::optional<std::string> failed = map_cli_install_result(*dry, DeploymentTarget::unity_editor);
  if (!failed) failed = check_dry_run_document(dry->stdout_text, ctx.pins);
  if (failed) {
    auto a = deployment_activity(DeploymentPhase::source_failed, EditorSource::official);
    a.cause = *failed;
    if (auto code = sink.report(a)) return code;
    return deploy_code::hub_fallback_required;
  }

  auto folder = install_editor_from_installer(ctx, data_root, installer.editor_root, policy, sink);
  if (!folder) return folder.error();
  const std::string exe = root_join(*folder, "Editor/Unity.exe");
  if (!support::is_valid_utf8(exe)) return deploy_code::invalid_location;
  auto registering = deployment_activity(DeploymentPhase::registering);
  // The folder's last component tells which edition was installed, so the report names the version
  // that is really there.
  const bool china = support::last_path_component(*folder) == EDITOR_CHINA_VERSION;
  registering.editor_version = std::string(china ? EDITOR_CHINA_VERSION : EDITOR_VERSION);
  if (auto code = sink.report(registering)) return code;
  auto reg = run_unity_cli(*ctx.runner, installer.location, tool.file.fd(),
                           {"--no-log-proxy", "--format", "json", "editors", "add", exe}, kDryRunLimit);
  if (!reg) return reg.error();
  return check_editor_registration_result(*reg);
}

}  // namespace

std::optional<std::string> run_unity_cli_install(const UnityToolContext& ctx, DeploymentTarget target,
                                                 const DeploymentInstaller& installer,
                                                 const support::RootName& data_root,
                                                 const orchestrator::EditorDownloadPolicy& policy,
                                                 ActivitySink& sink) {
  // The re-probe's open file is what every run below starts.
  auto again = probe_checked(ctx, installer.location, installer.kind, installer.editor_root);
  // Covers a tool that no longer qualifies and one that still does but with another digest.
  // Nothing has been reported to the sink at this point.
  if (!again || !(again->installer == installer)) return deploy_code::plan_changed;
  const bool cli = installer.kind == InstallerKind::unity_cli;
  if (cli && target == DeploymentTarget::unity_editor) return editor_road(ctx, *again, data_root, policy, sink);
  if (target != DeploymentTarget::unity_editor && target != DeploymentTarget::android_modules) {
    return deploy_code::action_refused;
  }

  const std::string version(EDITOR_VERSION);
  std::vector<std::string> args;
  if (!cli) args = {"--", "--headless"};
  if (target == DeploymentTarget::unity_editor) {
    args.insert(args.end(), {"install", "--version", version, "--changeset", std::string(EDITOR_CHANGESET), "--errors"});
  } else if (cli) {
    args = {"--no-log-proxy", "--format", "json", "install-modules", "--editor-version", version, "--module"};
    args.insert(args.end(), kModules.begin(), kModules.end());
  } else {
    args.insert(args.end(), {"install-modules", "--version", version, "--module"});
    args.insert(args.end(), kModules.begin(), kModules.end());
    args.emplace_back("--errors");
  }
  if (auto code = sink.report(deployment_activity(DeploymentPhase::installing))) return code;
  auto out = run_unity_cli(*ctx.runner, installer.location, again->file.fd(), args, kInstallLimit);
  if (!out) return out.error();
  // The Hub's output is not read, so the Hub is judged only by how its run ended, in the check
  // that follows.
  if (cli) {
    if (auto code = map_cli_install_result(*out, target)) return code;
  }
  if (out->timed_out || out->cancelled || out->exit_code != 0) return deploy_code::install_failed;
  return std::nullopt;
}

}  // namespace qor::pm
