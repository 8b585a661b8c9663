#pragma once
// A shared stop request: false when made, set to true at most once and never
// cleared. Every holder sees the same value; the last holder frees it. The
// setter stores with sequential consistency; readers load atomically.

#include <atomic>
#include <memory>

namespace qor::support {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline CancelFlag new_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

// Sets `flag`; setting a set flag changes nothing. A null flag is ignored.
inline void set_cancel_flag(const CancelFlag& flag) {
  if (flag) flag->store(true);
}

// Whether a stop was asked for; a null flag never is.
inline bool cancel_requested(const CancelFlag& flag) { return flag && flag->load(); }

}  // namespace qor::support
