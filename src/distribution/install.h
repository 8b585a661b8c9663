#pragma once
// Installing a whole release (runtime, host and wyk components) from an input
// folder, filling gaps from what is installed or from the release's sources,
// and making it the active installation.

#include <filesystem>
#include <string_view>
#include <vector>

#include "distribution/documents.h"
#include "distribution/error.h"
#include "distribution/layout.h"
#include "distribution/transfer.h"
#include "support/fs/beneath_root.h"

namespace qor::dist {

// Installs the release whose envelope is `envelope` (the bytes of the input
// folder's "qor-release.json"), taking "host.bin", "wyk.bin" and
// "runtime.zip" from `input` when they verify. Holds both locks throughout.
// A newer installed wyk module that the new host accepts stays active.
// On success "active.json" names the new release, "previous.json" the one
// it replaced (when different), and unreferenced payloads are cleaned up.
// Errors: "installation_busy", "invalid_version", "data_requires_newer_wyk",
// "invalid_runtime_archive", "runtime_archive_link", "unexpected_runtime_file",
// "runtime_integrity_failed", "cancelled", and those of the operations called.
Result<void> install_from_input(const InstallLayout& layout, TransferContext& ctx,
                                const support::BeneathDir& input, std::string_view envelope);

// Unpacks the runtime archive at `archive` into `folder`, checking every
// entry against `files`; reports "extracting" per file entry, counting folder
// entries in the total. Entries keep their execute permission. An entry whose
// content runs past its listed size fails with "runtime_integrity_failed"
// after at most one byte more has been read; a file whose content failed to
// arrive whole never takes its name. `folder` lies below the opened root
// `tree`, through which every entry is written as a new file renamed into
// place (its mode set exactly, whatever the umask).
Result<void> extract_runtime_archive(TransferContext& ctx, const support::BeneathDir& tree,
                                     const std::filesystem::path& archive, const std::filesystem::path& folder,
                                     const std::vector<FileObject>& files);

}  // namespace qor::dist
