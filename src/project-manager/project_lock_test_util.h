#pragma once
// Test-only: the project lock held by another process, as a second provider
// on the machine (or one that is then killed) holds it. Header-only, so the
// test binaries of the components above can use it too.

#include <filesystem>

#include "project-manager/project_lock.h"
#include "tests/support/reporting_child.h"

namespace qor::pm::testing {

// A forked child that takes the project lock of `project` as `holder` and
// keeps it until it is killed (end(), or when the result goes out of scope:
// the system drops the byte lock and the document stays behind).
// reported() is true when the child took the lock.
inline test_support::ReportingChild<bool> lock_in_another_process(const std::filesystem::path& project,
                                                                  const LockHolder& holder) {
  return test_support::ReportingChild<bool>([&](const auto& report) {
    auto lock = acquire_project_lock(support::RootName::named(project), holder);
    report(lock.has_value());
    test_support::wait_to_be_killed();  // with the lock held
  });
}

}  // namespace qor::pm::testing
