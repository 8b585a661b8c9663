/*
 * Starts the provider process: it checks the arguments, joins a kill-on-close job, opens the BDL
 * store, gathers the service faces into one config and hands that to run_provider_host. A failed
 * step prints a message on stderr and gives exit code 1, so the order of the steps decides which
 * failure is reported. Stdout carries only the version text here and is otherwise passed on to the
 * host loop.
 */
#include "provider-host/provider_entry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "bdl-store/store.h"
#include "platform/child_process.h"
#include "provider-host/host_loop.h"
#include "provider-host/service_faces.h"
#include "support/path_rules.h"
#include "support/utf8.h"

namespace qor::host {
namespace {

int fatal(const std::string& text) {
  std::fprintf(stderr, "QOR WYK module failed: %s\n", text.c_str());
  std::fflush(stderr);
  return 1;
}

bool stdin_present() {
  // Only EBADF means the descriptor is not open; any other fstat failure still counts as present.
  struct stat st {};
  return ::fstat(STDIN_FILENO, &st) == 0 || errno != EBADF;
}

}  // namespace

std::expected<std::string, std::string> parse_provider_args(const std::vector<std::string>& args) {
  if (args.size() != 2 || args[0] != "--database") return std::unexpected(std::string(USAGE_TEXT));
  if (!support::is_absolute_path(args[1])) return std::unexpected(std::string(NOT_ABSOLUTE_TEXT));
  return args[1];
}

int provider_main(int argc, char** argv) {
  // Drops the program name; with argc 0 the range is empty instead of starting past its end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // Answered before the job, environment and store are touched, so it works without any setup;
  // later arguments are ignored.
  if (!args.empty() && args[0] == "--version") {
    std::fputs(PROVIDER_VERSION, stdout);
    std::fputs("\n", stdout);
    std::fflush(stdout);
    return 0;
  }
  auto database = parse_provider_args(args);
  if (!database) return fatal(database.error());
  if (auto job = platform::enter_kill_on_close_job(); !job) return fatal(job.error());

  const FaceEnvironment env = process_face_environment();
  auto production = build_production_face(env);
  // The BDL store is the one face without which the provider cannot start.
  const char* data = std::getenv("QOR_PROVIDER_DATA");
  if (!data) return fatal("environment variable not found");
  if (!support::is_valid_utf8(data)) {
    return fatal("environment variable was not valid unicode: \"" + support::to_utf8_lossy(data) + "\"");
  }
  // With QOR_PROVIDER_DATA set to /srv/q this opens /srv/q/bdl/bdl.db.
  auto bdl = bdl::open_bdl_store_file((std::filesystem::path(data) / "bdl" / "bdl.db").string());
  if (!bdl) return fatal(bdl.error().message());
  ServiceFaces faces = build_faces_after_store(env, data);

  if (!stdin_present()) {
    std::fputs("QOR provider: no stdin handle available\n", stderr);
    return 1;
  }

  ProviderHostConfig config;
  config.stdin_fd = STDIN_FILENO;
  config.stdout_file = stdout;
  config.database_path = *database;
  config.production = std::move(production);
  config.bdl_store = std::make_shared<bdl::BdlStore>(std::move(*bdl));
  config.warehouse = std::move(faces.warehouse);
  config.job_execution = std::move(faces.job_execution);
  config.project_commands = std::move(faces.project_commands);
  config.packages = std::move(faces.packages);
  // Optional, unlike QOR_PROVIDER_DATA: when unset, the config keeps its default.
  if (const char* legacy = std::getenv("QOR_LEGACY_TASK_DB")) config.legacy_task_db = legacy;
  config.legacy_side = orchestrator::LegacyImportSide::wyk;
  auto result = run_provider_host(std::move(config));
  if (!result) return fatal(result.error().text());
  return 0;
}

}  // namespace qor::host
