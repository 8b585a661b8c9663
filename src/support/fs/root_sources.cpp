#include "support/fs/root_sources.h"

namespace qor::support {

std::optional<ConfiguredText> ConfigurationReader::argument_after(const std::vector<std::string>& args, std::string_view option) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == option) {
      if (i + 1 < args.size()) return ConfiguredText(args[i + 1]);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace qor::support
