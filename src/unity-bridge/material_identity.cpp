/*
 * Maps a source folder to a lasting package identity, stored in one document inside a given
 * folder. The canonical path of the source is digested into a key; a key already in the document
 * returns its stored entry, and a new key gets an id and a free display name, is added, and the
 * whole document is written back. Load, lookup and write happen under one process-wide mutex, so
 * each resolution sees the entries of those before it.
 */
#include "unity-bridge/material_identity.h"

#include "support/fs/beneath_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>

#include "support/digest.h"
#include "support/hex_hash.h"
#include "support/text.h"
#include "support/fs/real_path.h"
#include "support/fs/untrusted_file.h"
#include "support/utf8.h"

namespace qor::bridge {

namespace {

namespace fs = std::filesystem;

// In bytes; a slug is pure ASCII, so cutting it here cannot split a character.
constexpr std::size_t IDENTITY_SLUG_MAX = 32;
// The identities document is the system's own; this only bounds a damaged one.
constexpr std::size_t IDENTITY_DOCUMENT_MAX_BYTES = std::size_t{64} << 20;

// Held around every whole resolution in this process.
std::mutex& identity_resolution_lock() {
  static std::mutex lock;
  return lock;
}

IoError identity_error(IoErrorKind kind, std::string message) { return IoError{kind, 0, std::move(message)}; }

std::expected<fs::path, IoError> canonical_folder(const fs::path& path) {
  auto canonical = support::real_path(path);
  if (!canonical) return std::unexpected(io_error_from_errno("canonicalize", path, canonical.error()));
  return std::move(*canonical);
}

std::expected<IdentityDocument, IoError> load_identity_document(const support::BeneathDir& folder,
                                                               std::string_view name) {
  // Read in its folder as write_identity_document writes it there; nothing
  // at the name is an empty document.
  auto there = folder.status(name);
  if (!there || !there->has_value()) return IdentityDocument{};
  auto bytes = support::read_untrusted_beneath(folder, name, IDENTITY_DOCUMENT_MAX_BYTES);
  if (!bytes) return std::unexpected(IoError{IoErrorKind::other, bytes.error().error_number, bytes.error().message});
  auto document = parse_identity_document(*bytes);
  if (!document) return std::unexpected(identity_error(IoErrorKind::invalid_data, document.error().message));
  return std::move(*document);
}

}  // namespace

// Lowercases, keeps ASCII letters and digits, and turns each run of anything else between them
// into one dash: "My Asset (v2)!" gives "my-asset-v2".
std::string package_id_slug(std::string_view display_name) {
  const std::string lowered = support::to_lowercase(display_name);
  std::string slug;
  bool separated = false;
  for (std::size_t i = 0; i < lowered.size();) {
    const auto decoded = support::decode_utf8_at(lowered, i);
    // A byte that does not decode has length 0; stepping over it as one byte keeps the loop
    // advancing.
    const std::size_t width = decoded.length > 0 ? decoded.length : 1;
    const unsigned char c = static_cast<unsigned char>(lowered[i]);
    const bool alnum = width == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
    if (alnum) {
      slug += static_cast<char>(c);
      separated = false;
    } else if (!slug.empty() && !separated) {
      slug += '-';
      separated = true;
    }
    i += width;
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  // The cut can land just after a dash: 31 letters, a dash and more text is cut to 32 bytes, then
  // trimmed to 31.
  if (slug.size() > IDENTITY_SLUG_MAX) {
    slug.resize(IDENTITY_SLUG_MAX);
    while (!slug.empty() && slug.back() == '-') slug.pop_back();
  }
  // Names with no ASCII letters or digits end up here with an empty slug. The fallback need not be
  // unique, as the digest part of the id tells packages apart.
  if (slug.size() < 3) return "asset";
  return slug;
}

std::expected<LocalPackageIdentity, IoError> resolve_local_package_identity(const support::BeneathDir& folder,
                                                                            std::string_view document_name,
                                                                            const support::BeneathDir& source,
                                                                            std::string_view display_name) {
  const std::string name(support::trim_white_space(display_name));
  if (name.empty()) return std::unexpected(identity_error(IoErrorKind::invalid_input, "empty display name"));
  auto canonical = canonical_folder(source.path());
  if (!canonical) return std::unexpected(canonical.error());
  // Paths that differ only in the case of ASCII letters share one key.
  const std::string source_key = support::sha256_prefixed(support::to_ascii_lowercase(canonical->native()));

  // Taken before the load and held past the write: otherwise two threads could load the same
  // document, and the later write would drop the other's entry.
  std::lock_guard guard(identity_resolution_lock());
  auto document = load_identity_document(folder, document_name);
  if (!document) return std::unexpected(document.error());
  if (document->schema_version != IDENTITY_DOCUMENT_VERSION)
    return std::unexpected(identity_error(IoErrorKind::invalid_data, "unknown identity version"));
  // A known source keeps its stored id and display name, even when called with a different name,
  // and nothing is written.
  for (const LocalPackageIdentity& known : document->identities) {
    if (known.source_key == source_key) return known;
  }
  std::string candidate = name;
  // With "Foo" and "Foo (2)" taken, the new entry becomes "Foo (3)".
  for (int counter = 2;; ++counter) {
    const bool taken = std::any_of(document->identities.begin(), document->identities.end(),
                                   [&](const LocalPackageIdentity& e) { return e.display_name == candidate; });
    if (!taken) break;
    candidate = name + " (" + std::to_string(counter) + ")";
  }
  // The slug comes from the plain name, not the numbered candidate, so two sources named "Foo"
  // share it and differ in the twelve hex digits taken after the digest's prefix.
  LocalPackageIdentity identity{source_key,
                                std::string(LOCAL_PACKAGE_ID_PREFIX) + package_id_slug(name) + "." +
                                    source_key.substr(support::SHA256_PREFIX.size(), 12),
                                candidate};
  document->identities.push_back(identity);
  // Ordering by key makes the document independent of the order in which sources were first
  // resolved.
  std::stable_sort(document->identities.begin(), document->identities.end(),
                   [](const auto& a, const auto& b) { return a.source_key < b.source_key; });
  // A new identity is handed out only once it is stored.
  if (auto written = write_identity_document(folder, document_name, *document); !written)
    return std::unexpected(written.error());
  return identity;
}

// Takes no lock itself: resolve_local_package_identity calls it while holding the mutex, which is
// not recursive.
std::expected<void, IoError> write_identity_document(const support::BeneathDir& folder, std::string_view document_name,
                                                     const IdentityDocument& document) {
  // A fresh file renamed over the name: whatever stands there (a link, a
  // FIFO, a file another name shares) is replaced, never written through.
  if (auto written = folder.write_file(document_name, encode_identity_document(document)); !written)
    return std::unexpected(orchestrator::io_error_from(written.error()));
  return {};
}

}  // namespace qor::bridge
