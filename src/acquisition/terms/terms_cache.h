#pragma once
// The cache of downloaded terms documents: below the folder that holds it,
// terms/<source kind>/<file id>/<sha256 hex>.pdf, each file holding the downloaded
// bytes unchanged. Files are written once, never rewritten or deleted.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/fs/root_name.h"

namespace qor::acquisition {

// Keeps `bytes` (whose sha256_hex is `digest`) in the cache below the folder
// `parent` names (made when missing). Each of the three folders below it is
// refused when it is a symbolic link and made when missing.
// A missing file is written to a temporary file beside it, flushed and linked
// into place without replacing anything; an existing one must be a regular
// file with exactly these bytes. `kind` and `file_id` are the stored
// source's, already checked as plain names. Any failure comes back as a text
// for the log; the caller reports it as one reason.
std::expected<void, std::string> cache_terms_document(const support::RootName& parent, std::string_view kind,
                                                      std::string_view file_id, std::string_view digest,
                                                      std::string_view bytes);

}  // namespace qor::acquisition
