#pragma once
// Test helpers for route tests: a fresh host state over a real task journal
// in a temporary folder, fakes of the optional services, and the compact text
// of a route's answer.

#include <memory>
#include <string>

#include "provider-host/dispatch.h"
#include "tests/support/temp_dir.h"
#include <filesystem>

namespace qor::host::testing {

// A fresh folder under the system temporary folder, removed with its contents.
using TempFolder = test_support::TempDir;

struct HostFixture {
  TempFolder dir;
  ProviderHostState state;
  HostFixture();
};

// Inserts a task and moves it through `states` (the last may be terminal).
void add_task(orchestrator::SqliteTaskStore& store, const std::string& id, const std::string& correlation_id,
              std::initializer_list<orchestrator::TaskState> states);

// Reads the next line (without its line feed) from `fd`; "<end>" at end of
// input, "<timeout>" when nothing completes a line within 10 seconds.
std::string next_line(int fd);

// "R:<compact payload>" for a Response, "E:<event frame id> <compact event>
// | <compact response>" for ResponseAndEvent; other outcomes as "?".
std::string outcome_text(const DispatchOutcome& outcome);

struct FakeEnvironment : EnvironmentService {
  Snapshot capture_environment_snapshot() const override;
};
struct FakeLibrary : LibraryService {
  std::optional<bool> queries = true;
  mutable std::vector<std::string> cancelled;
  std::optional<bool> dependency_queries_available() const override { return queries; }
  void cancel_library_download_task(const std::string& id) const override { cancelled.push_back(id); }
};
struct FakeProbe : ProjectIdentityProbe {
  bool available = true;
  bool is_available() const override { return available; }
};
struct FakePackages : PackagesFace {
  bool read = true, reg = true, catalogs = true, templates = true;
  std::array<bool, 6> ops{true, true, true, true, true, true};
  std::array<bool, 3> edit{true, true, true}, lifecycle{true, true, true};
  bool can_read_repositories() const override { return read; }
  std::array<bool, 6> package_operation_flags() const override { return ops; }
  bool can_register_local_packages() const override { return reg; }
  std::array<bool, 3> repository_edit_flags() const override { return edit; }
  bool can_read_repository_catalogs() const override { return catalogs; }
  std::array<bool, 3> repository_lifecycle_flags() const override { return lifecycle; }
  bool can_list_templates() const override { return templates; }
};
struct FakeProjectCommands : ProjectCommandService {};
struct FakeWykProduction : WykProductionRoutes {};

}  // namespace qor::host::testing
