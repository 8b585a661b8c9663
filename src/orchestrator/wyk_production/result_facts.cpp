/*
 * Walks down by pointer without copying, so the answer points into `root` and lives no longer than
 * it; an empty key list answers `root` itself.
 */
#include "orchestrator/wyk_production/result_facts.h"

namespace qor::orchestrator {

const codec::Value* find_result_member(const codec::Value& root, std::initializer_list<std::string_view> keys) {
  const codec::Value* at = &root;
  for (std::string_view key : keys) {
    if (!at->is_object()) return nullptr;
    const auto found = at->find(key);
    if (found == at->end()) return nullptr;
    at = &*found;
  }
  return at;
}

}  // namespace qor::orchestrator
