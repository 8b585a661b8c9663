#pragma once
// The provider process after its entry: the single-instance lock, the task
// journal and the recovery of what a previous run left unfinished, the host
// state, the standard-input reader, and the loop that writes events, reads
// frames, dispatches them and writes the answers.

#include <chrono>
#include <cstdio>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bdl-store/store.h"
#include "orchestrator/deployment/backend.h"
#include "orchestrator/task_store/legacy_import.h"
#include "provider-host/faces/environment_settings.h"
#include "provider-host/host/replies.h"
#include "provider-host/faces/service_faces.h"
#include "support/fs/root_sources.h"

namespace qor::host {

struct ProviderHostConfig {
  int stdin_fd = 0;                  // owned by the loop's reader from start-up on
  std::FILE* stdout_file = stdout;   // only the loop writes to it
  // The task journal as the command line named it; also the lock's base
  // name. Every program sets it; the host refuses to run without it.
  std::optional<support::ConfiguredText> database_path;
  std::optional<ProductionFace> production;
  std::shared_ptr<bdl::BdlStore> bdl_store;  // optional
  std::optional<WarehouseFace> warehouse;
  // Where production editors are listed (empty: this host's Unity Hub
  // editors folder) and the configured editor (QOR_UNITY_EDITOR), for the
  // production routes.
  std::string editors_root;
  std::optional<std::string> configured_editor;
  std::optional<JobExecutionFace> job_execution;
  std::optional<ProjectCommandFace> project_commands;
  // The orchestrator program's environment settings; never in the wyk
  // program. When present the host builds its environment service.
  std::optional<EnvironmentSettings> environment;
  // Called once with the environment service right after it is built, before
  // any thread starts; lets tests reach its task runtime. Unset in programs.
  std::function<void(const std::shared_ptr<EnvironmentService>&)> environment_built;
  // The deployment backend the environment service's deployment service
  // works over; without it that service is absent.
  std::shared_ptr<orchestrator::DeploymentBackend> deployment_backend;
  std::shared_ptr<const EditorVerifier> editor_verifier;  // default when absent
  std::shared_ptr<PackagesFace> packages;
  std::optional<support::ConfiguredText> legacy_task_db;  // QOR_LEGACY_TASK_DB
  orchestrator::LegacyImportSide legacy_side = orchestrator::LegacyImportSide::wyk;
  // The longest one turn of the loop waits for input before it looks at the
  // events again. The programs keep 100 ms; a test gives a negative wait
  // (for input or an event, however long) to see that an event written
  // between lines woke the loop and did not wait out the turn.
  std::chrono::milliseconds turn_wait{100};
};

// Runs the provider until standard input ends or a shutdown answer was
// written (success), or a fatal HostError.
std::expected<void, HostError> run_provider_host(ProviderHostConfig config);

// "provider-<pid>-<nanoseconds since 1970>" (0 before 1970).
std::string new_provider_instance_id();

}  // namespace qor::host
