/*
 * Makes the temporary folder's root name from TMPDIR, with /tmp as fallback.
 */
#include "acquisition/roots.h"

#include "support/fs/root_sources.h"

namespace qor::acquisition {

support::RootName system_temp_root() {
  return support::RootName::named(support::EnvironmentReader::value_or("TMPDIR", "/tmp").text());
}

}  // namespace qor::acquisition
