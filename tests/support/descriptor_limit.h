#pragma once
// The process's soft descriptor limit (RLIMIT_NOFILE) set for one scope and
// put back however the scope ends. Children started meanwhile inherit it.

#include <sys/resource.h>

#include <optional>

namespace qor::test_support {

class SoftDescriptorLimit {
 public:
  // Sets the soft limit to `soft`; ok() is false (nothing changed) when the
  // hard limit is below it or the call fails.
  explicit SoftDescriptorLimit(rlim_t soft) {
    rlimit now{};
    if (::getrlimit(RLIMIT_NOFILE, &now) != 0 || (now.rlim_max != RLIM_INFINITY && now.rlim_max < soft)) return;
    rlimit wanted = now;
    wanted.rlim_cur = soft;
    if (::setrlimit(RLIMIT_NOFILE, &wanted) == 0) was_ = now;
  }
  ~SoftDescriptorLimit() {
    if (was_) ::setrlimit(RLIMIT_NOFILE, &*was_);
  }
  SoftDescriptorLimit(const SoftDescriptorLimit&) = delete;
  SoftDescriptorLimit& operator=(const SoftDescriptorLimit&) = delete;

  bool ok() const { return was_.has_value(); }
  // The hard limit, as the text a skip message gives.
  static rlim_t hard() {
    rlimit now{};
    return ::getrlimit(RLIMIT_NOFILE, &now) == 0 ? now.rlim_max : 0;
  }

 private:
  std::optional<rlimit> was_;  // the limits before, once set
};

}  // namespace qor::test_support
