#pragma once
// Stable local package identities of material source folders. Each folder
// that becomes a local VPM package gets, once, a package id
// ("com.nw-d.qor.local.<slug>.<12 hex digits of its key>") and a display
// name unique within the identities document; materialising the same folder
// again returns the same identity. The folder is known by its source key:
// the SHA-256 of its canonical path with ASCII letters lowered.
//
// Resolutions in one process are serialised by one process-wide lock held
// around the whole read-decide-write, so two overlapping resolutions on one
// document both keep their entries. The document is replaced by rename of a
// temporary file beside it ("identities.tmp"), so a failed write leaves the
// previous content.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/fs/beneath_root.h"
#include "unity-bridge/identity_document.h"
#include "unity-bridge/io_error.h"

namespace qor::bridge {

inline constexpr std::string_view LOCAL_PACKAGE_ID_PREFIX = "com.nw-d.qor.local.";
inline constexpr std::string_view IDENTITY_DOCUMENT_NAME = "identities.json";

// The slug of a display name inside package ids: ASCII letters and digits
// of its Unicode lower-case form, every run of other characters one "-"
// (none leading or trailing), at most 32 characters, "asset" when fewer
// than 3 remain.
std::string package_id_slug(std::string_view display_name);

// The identity of the open folder `source` (known by the canonical form of
// its path) in the document `document_name` of the open `folder` (read and
// written as that one name of it: a link there is no document to read, and
// is replaced by the write), coined and written when the source is new.
// Errors: invalid_input "empty display name" (blank after trimming); the
// canonicalisation's, the read's or the write's own error; invalid_data
// "unknown identity version" or the decoder's message.
std::expected<LocalPackageIdentity, IoError> resolve_local_package_identity(const support::BeneathDir& folder,
                                                                            std::string_view document_name,
                                                                            const support::BeneathDir& source,
                                                                            std::string_view display_name);

// Writes `document` (sorted as given) as `document_name` of the open
// `folder` through a temporary file and a rename; the data is forced to
// disk first.
std::expected<void, IoError> write_identity_document(const support::BeneathDir& folder, std::string_view document_name,
                                                     const IdentityDocument& document);

}  // namespace qor::bridge
