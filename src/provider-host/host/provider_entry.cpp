#include "provider-host/host/provider_entry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "bdl-store/store.h"
#include "platform/child_process.h"
#include "provider-host/host/host_loop.h"
#include "provider-host/host/roots.h"
#include "provider-host/new_databases/new_database_images.h"
#include "provider-host/faces/service_faces.h"
#include "support/path_rules.h"
#include "support/quoted.h"
#include "support/utf8.h"

namespace qor::host {
namespace {

int entry_fatal(const std::string& text) {
  std::fprintf(stderr, "QOR WYK module failed: %s\n", text.c_str());
  std::fflush(stderr);
  return 1;
}

#ifdef QOR_TESTING
// Test builds only: a program and its arguments, separated by blanks, started
// as a child of the provider so tests can check that no child outlives it.
// Its pid goes to standard error after `label`.
void spawn_test_command(const char* command, const char* label) {
  platform::SpawnRequest request;
  std::string word;
  for (const char* c = command;; ++c) {
    if (*c == ' ' || *c == '\0') {
      if (!word.empty()) {
        if (request.program.empty()) request.program = word;
        else request.args.push_back(word);
      }
      word.clear();
      if (*c == '\0') break;
    } else {
      word += *c;
    }
  }
  request.stdout_mode = platform::StdioMode::null;
  request.stderr_mode = platform::StdioMode::null;
  auto child = platform::spawn_child(request);
  if (!child) {
    std::fprintf(stderr, "%s failed: %s\n", label, child.error().c_str());
  } else {
    std::fprintf(stderr, "%s pid %d\n", label, static_cast<int>(child->pid));
  }
  std::fflush(stderr);
}

// QOR_TEST_SPAWN_CHILD starts its command from the main thread;
// QOR_TEST_SPAWN_THREAD_CHILD from a thread that ends straight after, so tests
// can check that a child outlives the thread that started it.
void spawn_test_children() {
  if (const char* command = std::getenv("QOR_TEST_SPAWN_CHILD"); command && *command) {
    spawn_test_command(command, "test child");
  }
  if (const char* command = std::getenv("QOR_TEST_SPAWN_THREAD_CHILD"); command && *command) {
    // The thread's own id, so that a test can wait until it is gone.
    std::thread([command] {
      std::fprintf(stderr, "test starting thread pid %d\n", static_cast<int>(::gettid()));
      spawn_test_command(command, "test thread child");
    }).join();
  }
}
#endif

}  // namespace

bool standard_input_present() { return ::fcntl(STDIN_FILENO, F_GETFD) != -1 || errno != EBADF; }

int report_missing_standard_input() {
  std::fputs(NO_STDIN_TEXT, stderr);
  std::fputs("\n", stderr);
  std::fflush(stderr);
  return 1;
}

void buffer_frames_on_standard_output() {
  // The C library sizes a buffer it allocates itself by the file (4,096 bytes
  // for a pipe) whatever size is asked, so the buffer is given.
  static char buffer[std::size_t{1} << 20];
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
}

std::expected<support::ConfiguredText, std::string> parse_provider_args(const std::vector<std::string>& args) {
  if (args.size() != 2 || args[0] != "--database") return std::unexpected(std::string(USAGE_TEXT));
  if (!support::is_absolute_path(args[1])) return std::unexpected(std::string(NOT_ABSOLUTE_TEXT));
  return *support::ConfigurationReader::argument_at(args, 1);
}

int provider_main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (!args.empty() && args[0] == "--version") {
    std::fputs(PROVIDER_VERSION, stdout);
    std::fputs("\n", stdout);
    std::fflush(stdout);
    return 0;
  }
  const bool has_stdin = standard_input_present();
  auto database = parse_provider_args(args);
  if (!database) return entry_fatal(database.error());
  if (auto job = platform::enter_kill_on_close_job(); !job) return entry_fatal(job.error());

  const FaceEnvironment env = process_face_environment();
  auto production = build_production_face(env);
  // The BDL store is the one face without which the provider cannot start.
  const auto data_text = support::EnvironmentReader::value("QOR_PROVIDER_DATA");
  if (!data_text) return entry_fatal("environment variable not found");
  const char* data = data_text->text().c_str();
  if (!support::is_valid_utf8(data)) {
    return entry_fatal("environment variable was not valid unicode: " + support::quoted_os_text(data));
  }
  // The data folder is the root the environment names; the store's folder
  // and files are opened below it.
  auto data_root = support::open_or_make_root(provider_host::root_named_by_configuration(*data_text));
  if (!data_root) return entry_fatal(bdl::database_error({SQLITE_CANTOPEN, data_root.error().message}).message());
  auto bdl_folder = data_root->make_folders("bdl");
  if (!bdl_folder) return entry_fatal(bdl::database_error({SQLITE_CANTOPEN, bdl_folder.error().message}).message());
  auto bdl = bdl::open_bdl_store(*bdl_folder, "bdl.db", built_bdl_store_image());
  if (!bdl) return entry_fatal(bdl.error().message());
  ServiceFaces faces = build_faces_after_store(env, *data_text);

  if (!has_stdin) return report_missing_standard_input();

#ifdef QOR_TESTING
  spawn_test_children();
#endif
  buffer_frames_on_standard_output();
  ProviderHostConfig config;
  config.stdin_fd = STDIN_FILENO;
  config.stdout_file = stdout;
  config.database_path = *database;
  config.production = std::move(production);
  config.bdl_store = std::make_shared<bdl::BdlStore>(std::move(*bdl));
  config.warehouse = std::move(faces.warehouse);
  config.editors_root = faces.editors_root;
  if (faces.job_execution && !faces.job_execution->bridge_editor.empty())
    config.configured_editor = faces.job_execution->bridge_editor;
  config.job_execution = std::move(faces.job_execution);
  config.project_commands = std::move(faces.project_commands);
  config.packages = std::move(faces.packages);
  config.legacy_task_db = support::EnvironmentReader::value("QOR_LEGACY_TASK_DB");
  config.legacy_side = orchestrator::LegacyImportSide::wyk;
  auto result = run_provider_host(std::move(config));
  if (!result) return entry_fatal(result.error().text());
  return 0;
}

}  // namespace qor::host
