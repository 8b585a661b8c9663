#pragma once
// Unity's own command-line tools installing the production editor and its
// Android modules: the Unity CLI (unity.exe, exactly 1.0.0-beta.11, JSON
// output) and the command-line mode of the Unity Hub. Finds and qualifies
// candidate tools (the capability probe), reports the tool as a deployment
// observation, re-checks the planned tool at execution time, runs the
// install, install-modules and registration commands and turns every outcome
// into a deployment code.
//
// With the Unity CLI the editor is proved by a dry run, installed from the
// editor installer (unity_editor_install.h) and then registered with the CLI.
// Every run blocks the calling thread until the tool ends; none takes a
// cancel check (a cancellation is seen at the next activity report).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/deployment/backend.h"
#include "project-manager/deployment/unity_tools.h"

namespace qor::pm {

// Reads a variable: its value, or none when unset.
using ReadVariable = std::function<std::optional<std::string>(std::string_view name)>;

// UNITY_CLI_HOME/bin/unity.exe, then LOCALAPPDATA/Unity/bin/unity.exe, each
// when its variable is set. Nothing is checked.
std::vector<std::filesystem::path> unity_cli_candidates(const ReadVariable& read);

// Both texts with "/" as "\" and trailing "\" removed are equal, ASCII
// letters compared without case. Pure.
bool same_windows_path(std::string_view a, std::string_view b);

// SHA-256 of a file of 1 byte to 256 MiB, as 64 lowercase hexadecimal
// digits; none for any other size or a read failure.
std::optional<std::string> hash_file_contents(const std::filesystem::path& path);

// Runs the tool with the Unity CLI's environment (cloud, pager, update check
// and prompts off; the credentials removed) and 64 KiB kept per stream; the
// runner's own failure becomes "qor.deployment.process_failed". The file
// started is the one open at `program_fd` (the one that was checked;
// `program` only names it), kept open by the caller for the run.
std::expected<orchestrator::ChildProcessOutput, std::string> run_unity_cli(
    const orchestrator::ProcessRunner& runner, const std::filesystem::path& program, int program_fd,
    const std::vector<std::string>& args, std::uint64_t limit_seconds);

// The installer record of a qualified tool of `kind` (unity_cli or hub_cli)
// that already installs editors into `expected_root`; none when any check
// fails. Location, signer, version and help texts, install path and file
// digest are all checked. The file is opened once after the checks of its
// name (links followed at the name itself, none on the folders to it): the
// signer check, every run and the digest take that open file, so a file put
// in its place during the probe is neither run nor hashed.
std::optional<orchestrator::DeploymentInstaller> probe_unity_cli(const UnityToolContext& ctx,
                                                                 const std::filesystem::path& program,
                                                                 orchestrator::InstallerKind kind,
                                                                 std::string_view expected_root);

// The "unity_cli" observation over the candidates: verified (the first that
// qualifies), unsuitable (one exists), else missing.
orchestrator::DeploymentObservation observe_unity_cli(const UnityToolContext& ctx,
                                                      const std::vector<std::filesystem::path>& candidates,
                                                      std::string_view expected_root);

// The first qualifying Unity CLI candidate, else the Unity Hub when given and
// it qualifies; none when the root is not a plain folder chain here.
std::optional<orchestrator::DeploymentInstaller> find_usable_unity_cli(
    const UnityToolContext& ctx, const std::vector<std::filesystem::path>& candidates,
    const std::optional<std::string>& hub_executable, std::string_view expected_root);

// The Unity CLI's JSON result of `install` or `install-modules` mapped to
// success or a code.
std::optional<std::string> map_cli_install_result(const orchestrator::ChildProcessOutput& output,
                                                  orchestrator::DeploymentTarget target);

// Success only for a clean run whose result is {success true, command
// "editors", errors []}; else "qor.deployment.editor_registration_failed".
std::optional<std::string> check_editor_registration_result(const orchestrator::ChildProcessOutput& output);

// Installs the editor or the Android modules with the planned tool, which
// must still qualify exactly as planned. Every run starts the file the
// re-probe checked, still open: a file put at its name afterwards never runs.
// Nothing on success, else one code.
std::optional<std::string> run_unity_cli_install(const UnityToolContext& ctx, orchestrator::DeploymentTarget target,
                                                 const orchestrator::DeploymentInstaller& installer,
                                                 const support::RootName& data_root,
                                                 const orchestrator::EditorDownloadPolicy& policy,
                                                 orchestrator::ActivitySink& sink);

}  // namespace qor::pm
