/*
 * Rewrites one output line so that runs can be compared, masking times first and then generated
 * ids.
 */
#include "library_lines.h"

#include <regex>
#include <utility>

#include "wire_lines.h"

namespace qor::e2e::library_lines {

std::string masked(std::string line) {
  // Shorter ids stay: whi-12 has fewer than sixteen hex digits.
  static const std::regex item(R"re(whi-[0-9a-f]{16,})re");
  static const std::regex copy(R"re("cpy-[^"]*")re");
  static const std::regex task(R"re("taskId":"[^"]*")re");
  line = wire_lines::masked_times(std::move(line));
  line = std::regex_replace(line, item, "whi-X");
  line = std::regex_replace(line, copy, "\"cpy-X\"");
  return std::regex_replace(line, task, R"("taskId":"X")");
}

}  // namespace qor::e2e::library_lines
