/*
 * Serialises a JSON value in memory first, then hands the finished text to write_text_atomic with
 * fresh clock and process facts.
 */
#include "distribution/atomic_write.h"

namespace qor::dist {

Result<void> write_json_atomic(const support::BeneathDir& tree, const std::filesystem::path& target,
                               const support::json::Value& value) {
  std::string text;
  text.reserve(128);
  support::json::write_compact(value, text);
  return write_text_atomic(tree, target, text, current_write_facts());
}

}  // namespace qor::dist
