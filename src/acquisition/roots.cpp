#include "acquisition/roots.h"

#include "acquisition/warehouse/fs_checks.h"

namespace qor::acquisition {

support::RootName system_temp_root() { return support::RootName::named(system_temp_folder()); }

}  // namespace qor::acquisition
