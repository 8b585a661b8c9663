#pragma once
// Test-only: a fresh project folder per test, small file helpers, and the
// documents the tests write and expect, byte for byte.

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "project-manager/project_state_records.h"
#include "support/fs/root_name.h"
#include "tests/support/temp_dir.h"

namespace qor::pm::testing {

class TempProject {
 public:
  // A project folder below the temporary folder; not created.
  std::filesystem::path project() const { return dir_ / "Avatar Project"; }
  std::filesystem::path qor(std::string_view name) const { return project() / ".qor" / name; }
  // The project folder as a caller names it.
  support::RootName root() const { return support::RootName::named(project()); }

 private:
  test_support::TempDir dir_;
};

using test_support::read_file;
using test_support::write_file;

// The holder the project mutation guard would write.
inline LockHolder provider_holder() { return LockHolder{"provider", "default", 42, "i-1", "2024-01-01T00:00:00.000Z"}; }

// Written forms: two spaces per level, one key per line, no final line break.
// The holder, as the lock and the marker both end with it.
#define QOR_TEST_HOLDER_MEMBER                           \
  "  \"holder\": {\n"                                    \
  "    \"channel\": \"provider\",\n"                      \
  "    \"profile\": \"default\",\n"                       \
  "    \"pid\": 42,\n"                                     \
  "    \"instanceId\": \"i-1\",\n"                        \
  "    \"acquiredAt\": \"2024-01-01T00:00:00.000Z\"\n"     \
  "  }\n"

inline constexpr std::string_view kLockText =
    "{\n"
    "  \"lockVersion\": 1,\n" QOR_TEST_HOLDER_MEMBER "}";

inline constexpr std::string_view kMarkerText =
    "{\n"
    "  \"markerVersion\": 1,\n"
    "  \"mutationKind\": \"material_intake\",\n" QOR_TEST_HOLDER_MEMBER "}";

#undef QOR_TEST_HOLDER_MEMBER

inline constexpr std::string_view kIdentityText =
    "{\n"
    "  \"identityVersion\": 1,\n"
    "  \"markedAt\": \"2024-01-01T00:00:00.000Z\",\n"
    "  \"note\": null\n"
    "}";

// Runs `body` in a child process and returns its exit status (-signal when
// a signal ended it). The child never returns into the test.
template <class F>
int in_child(F body) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(body());
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

}  // namespace qor::pm::testing
