#pragma once
// Where the acquisition library's own roots come from. The warehouse, its
// staging folder and the folder beside it are named by the provider's
// configuration and handed in as names; the one root this library names
// itself is the system's temporary folder, from the environment ($TMPDIR,
// else /tmp), where generated packages are published before they are copied
// into the warehouse. This file is the library's one place that makes a
// root name.

#include "support/fs/root_name.h"

namespace qor::acquisition {

// The temporary folder the environment names: $TMPDIR when set and not
// empty, else /tmp.
support::RootName system_temp_root();

}  // namespace qor::acquisition
