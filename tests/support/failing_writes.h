#pragma once
// While it lives, every write of a file with the given last name fails with
// the given errno, as a failing disk would for that one file; the rest of
// the tree is written as usual. One at a time.

#include <cerrno>
#include <string>

#include "support/fs/beneath_root.h"

namespace qor::test_support {

class FailingWrites {
 public:
  explicit FailingWrites(std::string name, int error_number = ENOSPC) {
    support::beneath_testing::fail_writes_named(std::move(name), error_number);
  }
  ~FailingWrites() { support::beneath_testing::fail_writes_named("", 0); }
  FailingWrites(const FailingWrites&) = delete;
  FailingWrites& operator=(const FailingWrites&) = delete;
};

}  // namespace qor::test_support
