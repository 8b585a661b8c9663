#include "support/fs/root_name.h"

namespace qor::support {

// Out of line on purpose: every call is then a reference the door check sees.
RootName RootName::named(std::filesystem::path path) { return RootName(std::move(path)); }

}  // namespace qor::support
