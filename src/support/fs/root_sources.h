#pragma once
// The texts a root may be named from, each typed by the source that gave it,
// so that a namer (a library's roots.cpp) takes only the source it names
// from. A type of this file is made only by the reader of its source; a path
// the code joined is none of them, and naming it does not compile: anything
// inside a tree is reached from the tree's open root instead.
//
// The text is kept exactly as the source gave it (RootName::named uses a
// name as given).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::support {

class ConfigurationReader;

// A value the running program's configuration gave: its command line (or,
// as readers are added, its environment).
class ConfiguredText {
 public:
  const std::string& text() const noexcept { return text_; }

 private:
  friend class ConfigurationReader;
  explicit ConfiguredText(std::string text) : text_(std::move(text)) {}
  std::string text_;  // the argument's bytes, unchanged
};

// The reader of the program's configuration: the one maker of ConfiguredText.
class ConfigurationReader {
 public:
  // The argument that follows the first argument equal to `option` among
  // `args` (the program's arguments as its entry received them, the command
  // word included); nothing when `option` is absent or is the last argument.
  static std::optional<ConfiguredText> argument_after(const std::vector<std::string>& args, std::string_view option);
};

}  // namespace qor::support
