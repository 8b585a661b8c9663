/*
 * Finds a stage's word by using its enum value as an index.
 */
#include "orchestrator/production_docs/unity_progress.h"

#include <iterator>

namespace qor::orchestrator {

// A word added or dropped without changing the count stops the build.
static_assert(std::size(codec::Words<UnityStage>::names) == UNITY_STAGE_COUNT);

std::string_view unity_stage_word(UnityStage stage) {
  return codec::Words<UnityStage>::names[static_cast<std::size_t>(stage)];
}

}  // namespace qor::orchestrator
