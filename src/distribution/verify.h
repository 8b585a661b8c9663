#pragma once
// Whether a release is trusted: the envelope's size and format, the strict
// Ed25519 signature with the trust key, and the value rules of the manifest.
// Every rule fails with a snake_case code; only the document reader's
// sentences are not codes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "distribution/documents.h"
#include "distribution/error.h"
#include "distribution/signature.h"

namespace qor::dist {

inline constexpr std::uint64_t kMaxEnvelopeBytes = 4'194'304;
inline constexpr std::uint64_t kMaxPackBytes = 2'147'483'648;
inline constexpr std::uint64_t kMaxReleaseFileBytes = 536'870'912;
inline constexpr std::size_t kMaxInventoryFiles = 20'000;
inline constexpr std::size_t kMaxPackSources = 4;
inline constexpr std::size_t kMaxBdlRead = 32;

// Verifies an envelope and returns its validated manifest. In order, the
// first failure ending it: "manifest_too_large" (over 4 MiB, before reading),
// the reader's sentence, "unsupported_manifest" (envelope schema or
// algorithm), "invalid_trust_key", "invalid_hex" (signature text),
// "invalid_release_signature", the manifest reader's sentence, then the code
// of validate_manifest.
Result<Manifest> verify_signed_manifest(std::string_view envelope, const Bytes32& trust_key);

// The value rules of a read manifest, first failure wins: "unsupported_release",
// "invalid_version", "invalid_host_range", "incompatible_host",
// "invalid_data_compatibility", runtime inventory and archive, then for host
// and wyk "invalid_build_identity", pack and inventory, and last
// "incomplete_release_layout" for a required path that is missing.
Result<void> validate_manifest(const Manifest& manifest);

// Pack size 1..2^31, digest of 64 hexadecimal digits, 1..4 sources each an
// allowed release URL; otherwise "invalid_release_source".
Result<void> validate_pack(const Pack& pack);

// A file list: 1..20,000 entries ("invalid_release_inventory"); each path
// valid and unique ignoring ASCII case, digest hexadecimal, size at most
// 512 MiB ("invalid_release_file"). With `component` set, files must lie end
// to end from offset 0 within `pack_bytes` ("invalid_release_range") and fill
// it exactly ("incomplete_release_pack").
Result<void> validate_inventory(const std::vector<FileObject>& files, bool component, std::uint64_t pack_bytes);

// Whether the wyk module of `wyk_side` may run with the host of `host_side`:
// "invalid_host_range", "invalid_host_version", or
// "wyk_requires_host_update" (host version outside the range, or uiAbi,
// react, application or bridge differ).
Result<void> check_host_compatibility(const Manifest& wyk_side, const Manifest& host_side);

// The address the `check` command reports: the release page on the release
// web site for a release from the first feed location, else the manifest's
// own releaseUrl.
std::string release_page_url(bool from_first_location, const Manifest& manifest);

// The paths each part of a release must contain.
const std::vector<std::string_view>& required_runtime_files();
const std::vector<std::string_view>& required_host_files();
const std::vector<std::string_view>& required_wyk_files();

}  // namespace qor::dist
