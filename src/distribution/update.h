#pragma once
// Staging a newer wyk component next to the running installation.

#include <filesystem>
#include <optional>
#include <string_view>

#include "distribution/component.h"
#include "distribution/error.h"
#include "distribution/layout.h"
#include "distribution/transfer.h"

namespace qor::dist {

// Stores `envelope`, checks that its wyk module fits the active host and
// data and is newer (or is the installed pack), then puts its wyk files in
// their payload folder (from `local_pack`, null for none, when it verifies, the installed
// version, or the sources) and records "pending.json" as "staged", not
// requested. Holds "operation.lock" only. "pending.json" says "interrupted"
// while files are being placed and stays so after a failure there.
// Errors: "installation_busy", "invalid_version", "update_not_newer",
// "unsupported_data_migration", and those of the operations called.
Result<void> stage_update(const InstallLayout& layout, TransferContext& ctx, std::string_view envelope,
                          const SuppliedPack* local_pack);

}  // namespace qor::dist
