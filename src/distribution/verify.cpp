/*
 * Decides whether a release may be used, from the raw envelope to a checked manifest.
 * verify_signed_manifest checks the signature over the payload text and parses that payload as a
 * manifest only once the signature holds; validate_manifest then applies the value rules, using
 * validate_pack and validate_inventory for the runtime and for both components. Checks stop at the
 * first failure, so their order decides which code a caller sees. check_host_compatibility stands
 * apart and compares two manifests, which may belong to different releases.
 */
#include "distribution/verify.h"

#include <unordered_set>

#include <fmt/format.h>

#include "distribution/paths.h"
#include "distribution/release_url.h"
#include "distribution/settings.h"
#include "support/semver.h"

namespace qor::dist {
namespace {

namespace semver = support::semver;

// Yields a Result<void>, so verify_signed_manifest, which returns a Manifest, builds its errors
// itself.
Result<void> fail(std::string_view code) { return std::unexpected(Error(code)); }

// Takes digits of either case, but the length must match exactly: for 40, both 39 and 41
// characters fail.
bool is_hex_text(std::string_view s, std::size_t length) {
  if (s.size() != length) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Compares case-sensitively, unlike the duplicate check in validate_inventory:
// "BOOTSTRAP/APP.ASAR" does not count as "bootstrap/app.asar".
bool lists_path(const std::vector<FileObject>& files, std::string_view path) {
  for (const FileObject& f : files) {
    if (f.path == path) return true;
  }
  return false;
}

// The pack is validated before the file list because its size is the bound the list is measured
// against.
Result<void> validate_component(const Component& c) {
  if (!is_hex_text(c.build, 40)) return fail("invalid_build_identity");
  if (auto r = validate_pack(c.pack); !r) return r;
  return validate_inventory(c.files, true, c.pack.bytes);
}

}  // namespace

// The list is built on the first call and lives until the program ends, so callers may keep the
// reference.
const std::vector<std::string_view>& required_runtime_files() {
  static const std::vector<std::string_view> v = {"electron.exe", "resources/default_app.asar", "LICENSE",
                                                  "LICENSES.chromium.html"};
  return v;
}
const std::vector<std::string_view>& required_host_files() {
  static const std::vector<std::string_view> v = {"dist/electron/main.js", "dist/electron/preload.js",
                                                  "dist/renderer/index.html", "provider/qor-orchestrator-provider.exe",
                                                  "bootstrap/app.asar"};
  return v;
}
const std::vector<std::string_view>& required_wyk_files() {
  static const std::vector<std::string_view> v = {"ui/wyk-entry.js", "ui/style.css", "provider/qor-wyk-provider.exe"};
  return v;
}

Result<Manifest> verify_signed_manifest(std::string_view envelope, const Bytes32& trust_key) {
  if (envelope.size() > kMaxEnvelopeBytes) return std::unexpected(Error("manifest_too_large"));
  auto signed_manifest = parse_signed_manifest(envelope);
  if (!signed_manifest) return std::unexpected(signed_manifest.error());
  if (signed_manifest->schema_version != kSchemaVersion || signed_manifest->algorithm != "ed25519") {
    return std::unexpected(Error("unsupported_manifest"));
  }
  // The key is tested before the signature text is decoded, so an unusable key is reported even
  // when the signature is not hexadecimal.
  if (!is_valid_trust_key(trust_key)) return std::unexpected(Error("invalid_trust_key"));
  const auto signature = decode_hex64(signed_manifest->signature);
  if (!signature) return std::unexpected(signature.error());
  // The signature covers the payload as it reads after the envelope's JSON escapes are decoded,
  // byte for byte. The same string is parsed below, so what is used is exactly what was signed;
  // one added space makes this fail.
  if (!verify_ed25519_strict(trust_key, *signature, signed_manifest->payload)) {
    return std::unexpected(Error("invalid_release_signature"));
  }
  auto manifest = parse_manifest(signed_manifest->payload);
  if (!manifest) return manifest;
  if (auto v = validate_manifest(*manifest); !v) return std::unexpected(v.error());
  return manifest;
}

Result<void> validate_manifest(const Manifest& m) {
  const Compatibility& compat = m.compatibility;
  if (m.schema_version != kSchemaVersion || m.product != kProduct || m.platform != "windows" || m.arch != "x64" ||
      compat.ui_abi != "wyk-ui/0.1" || compat.application != "0.1" || !is_allowed_release_url(m.release_url)) {
    return fail("unsupported_release");
  }
  const auto release_version = semver::parse_version(m.release_version);
  const auto runtime_version = semver::parse_version(m.runtime.version);
  const auto host_version = semver::parse_version(m.host.version);
  const auto wyk_version = semver::parse_version(m.wyk.version);
  const auto react_version = semver::parse_version(compat.react);
  if (!release_version || !runtime_version || !host_version || !wyk_version || !react_version) {
    return fail("invalid_version");
  }
  // A release must satisfy its own host range: host 1.4.0 with a range of "^2" ends in
  // "incompatible_host".
  const auto host_range = semver::parse_requirement(compat.host);
  if (!host_range) return fail("invalid_host_range");
  // Equal precedence is not enough: the release is named by its host's text.
  if (!semver::satisfies(*host_version, *host_range) || m.host.version != m.release_version) {
    return fail("incompatible_host");
  }
  if (compat.bdl_read.empty() || compat.bdl_read.size() > kMaxBdlRead) return fail("invalid_data_compatibility");
  // The component must be able to read the data it writes itself, so bdl_write has to appear in
  // bdl_read.
  bool reads_written = false;
  for (const std::string& v : compat.bdl_read) reads_written = reads_written || v == compat.bdl_write;
  if (!reads_written || compat.bridge.empty()) return fail("invalid_data_compatibility");

  // With the component flag off, the offsets and the pack size are ignored, so the 0 has no
  // effect. The runtime's files are not tied to positions in its archive.
  if (auto r = validate_inventory(m.runtime.files, false, 0); !r) return r;
  if (auto r = validate_pack(m.runtime.archive); !r) return r;
  if (auto r = validate_component(m.host); !r) return r;
  if (auto r = validate_component(m.wyk); !r) return r;

  // Required paths are looked up last, when each list is already known to hold valid and unique
  // paths.
  for (std::string_view p : required_runtime_files()) {
    if (!lists_path(m.runtime.files, p)) return fail("incomplete_release_layout");
  }
  for (std::string_view p : required_host_files()) {
    if (!lists_path(m.host.files, p)) return fail("incomplete_release_layout");
  }
  for (std::string_view p : required_wyk_files()) {
    if (!lists_path(m.wyk.files, p)) return fail("incomplete_release_layout");
  }
  return {};
}

Result<void> validate_pack(const Pack& pack) {
  if (pack.bytes < 1 || pack.bytes > kMaxPackBytes) return fail("invalid_release_source");
  if (pack.sha256.size() != 64 || !decode_hex32(pack.sha256)) return fail("invalid_release_source");
  if (pack.sources.empty() || pack.sources.size() > kMaxPackSources) return fail("invalid_release_source");
  for (const std::string& s : pack.sources) {
    if (!is_allowed_release_url(s)) return fail("invalid_release_source");
  }
  return {};
}

// Walks the files in list order with a running end position. For a pack of 19 bytes, a file of 9
// at offset 0 moves the total to 9, and one of 10 at offset 9 moves it to 19, which fills the
// pack. Files of zero bytes are allowed and leave the total where it is.
Result<void> validate_inventory(const std::vector<FileObject>& files, bool component, std::uint64_t pack_bytes) {
  if (files.empty() || files.size() > kMaxInventoryFiles) return fail("invalid_release_inventory");
  std::unordered_set<std::string> seen;
  seen.reserve(files.size());
  std::uint64_t total = 0;
  for (const FileObject& f : files) {
    if (!is_valid_release_path(f.path)) return fail("invalid_release_file");
    // Only this copy is lowered, and only A to Z, because Windows takes names differing in case
    // for the same file. Other letters stay as they are, so an accented capital and its small form
    // count as different here.
    std::string folded = f.path;
    for (char& c : folded) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (!seen.insert(std::move(folded)).second) return fail("invalid_release_file");
    if (!decode_hex32(f.sha256)) return fail("invalid_release_file");
    if (f.bytes > kMaxReleaseFileBytes) return fail("invalid_release_file");
    if (!component) continue;
    // Requiring the offset to equal the running total refuses gaps and overlaps alike. The
    // subtraction is tested before the sum, so the sum cannot wrap around.
    if (f.offset != total || f.bytes > UINT64_MAX - f.offset || f.offset + f.bytes > pack_bytes) {
      return fail("invalid_release_range");
    }
    total = f.offset + f.bytes;
  }
  // Catches bytes at the end of the pack that belong to no listed file, such as files ending at 19
  // in a pack of 20.
  if (component && total != pack_bytes) return fail("incomplete_release_pack");
  return {};
}

// The range comes from the first manifest and the host version from the second; swapping the
// arguments asks a different question. The remaining fields are compared as plain text, so react
// 19.1.0 and 19.1.1 do not match.
Result<void> check_host_compatibility(const Manifest& wyk_side, const Manifest& host_side) {
  const auto range = semver::parse_requirement(wyk_side.compatibility.host);
  if (!range) return fail("invalid_host_range");
  const auto host_version = semver::parse_version(host_side.host.version);
  if (!host_version) return fail("invalid_host_version");
  if (!semver::satisfies(*host_version, *range)) return fail("wyk_requires_host_update");
  const Compatibility& w = wyk_side.compatibility;
  const Compatibility& h = host_side.compatibility;
  if (w.ui_abi != h.ui_abi || w.react != h.react || w.application != h.application || w.bridge != h.bridge) {
    return fail("wyk_requires_host_update");
  }
  return {};
}

// For the first location the manifest's own address is ignored and the page is built from the site
// and the release version.
std::string release_page_url(bool from_first_location, const Manifest& manifest) {
  if (!from_first_location) return manifest.release_url;
  return fmt::format("{}/qor/releases/v{}/", release_site(), manifest.release_version);
}

}  // namespace qor::dist
