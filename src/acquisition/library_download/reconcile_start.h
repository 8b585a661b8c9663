#pragma once
// Starting a library reconcile after new content reached the library: the
// unmanaged original copies whose content equals a library-managed file are
// handed to one "library.reconcileSources" task per command id.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "acquisition/library_download/service.h"
#include "bdl-store/library_evidence.h"

namespace qor::acquisition {

// The rows the reconcile checks: of the rows whose item is not removed, the
// unmanaged originals whose digest equals that of a library-managed
// original, in row order.
std::vector<bdl::LibraryCopyEvidence> select_reconcile_rows(const std::vector<bdl::LibraryCopyEvidence>& rows,
                                                            const std::unordered_set<std::string>& removed_items);

// The id of the reconcile task started under `command_id` (now, or by an
// earlier call with the same id), none when no copy qualifies, or
// "store_failed" / "invalid_params". Takes download_mutations.
BatchValue<std::optional<std::string>> start_reconcile_sources(LibraryDownloadService& service,
                                                               std::string_view command_id);

}  // namespace qor::acquisition
