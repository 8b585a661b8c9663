#pragma once
// How GoogleTest prints a UnityRunFailure in a failed assertion: its kind,
// its detail and its exit code, where it would otherwise print the object's
// bytes.

#include <ostream>

#include "orchestrator/unity_run_failure.h"

namespace qor::orchestrator {

inline const char* unity_run_failure_kind_word(UnityRunFailureKind kind) {
  switch (kind) {
    case UnityRunFailureKind::bridge_io: return "bridge_io";
    case UnityRunFailureKind::exit_status: return "exit_status";
    case UnityRunFailureKind::timed_out: return "timed_out";
    case UnityRunFailureKind::cancelled: return "cancelled";
    case UnityRunFailureKind::cleanup_unverified: return "cleanup_unverified";
    case UnityRunFailureKind::result_missing: return "result_missing";
    case UnityRunFailureKind::result_invalid: return "result_invalid";
    case UnityRunFailureKind::project_replaced: return "project_replaced";
  }
  return "unknown";
}

inline void PrintTo(UnityRunFailureKind kind, std::ostream* os) { *os << unity_run_failure_kind_word(kind); }

inline void PrintTo(const UnityRunFailure& failure, std::ostream* os) {
  *os << "{" << unity_run_failure_kind_word(failure.kind) << ", detail \"" << failure.detail << "\", exit code ";
  if (failure.exit_code) {
    *os << *failure.exit_code;
  } else {
    *os << "none";
  }
  *os << "}";
}

}  // namespace qor::orchestrator
