#include "library_lines.h"

#include <regex>

namespace qor::e2e::library_lines {

std::string masked(std::string line) {
  static const std::regex time(R"re("20[0-9]{2}-[0-9T:.\-]+Z")re");
  static const std::regex item(R"re(whi-[0-9a-f]{16,})re");
  static const std::regex copy(R"re("cpy-[^"]*")re");
  static const std::regex task(R"re("taskId":"[^"]*")re");
  line = std::regex_replace(line, time, "\"T\"");
  line = std::regex_replace(line, item, "whi-X");
  line = std::regex_replace(line, copy, "\"cpy-X\"");
  return std::regex_replace(line, task, R"("taskId":"X")");
}

}  // namespace qor::e2e::library_lines
