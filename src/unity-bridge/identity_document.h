#pragma once
// The local package identities document: the material pipeline's list of
// the stable package identities it gave its material sources (a package id
// under com.nw-d.qor.local. and a display name, found by the source's key).
// Where the file lives, how keys, ids and names are made and which version
// is accepted belong to the material pipeline; this is the document itself.
//
// Reading follows the bridge result document's rules (bridge_result.h): an
// object or an array by position (version, then identities); `schemaVersion`
// absent reads as "0.1" and `identities` absent as an empty list, while null
// for either is refused; every identity needs its three texts, the first
// missing one in the order sourceKey, packageId, displayName reported;
// unknown keys at either level are skipped and not kept; a known key twice
// is "duplicate field `<key>`". Any version text is accepted here.
//
// Text form: pretty JSON like the request document, both document members
// and the three members of every identity always written, and exactly one
// line feed after the closing brace.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "support/codec/codec.h"

namespace qor::bridge {

inline constexpr std::string_view IDENTITY_DOCUMENT_VERSION = "0.1";

struct LocalPackageIdentity {
  std::string source_key;    // "sha256:" and the digest of the source's canonical path
  std::string package_id;    // begins with "com.nw-d.qor.local."
  std::string display_name;
  bool operator==(const LocalPackageIdentity&) const = default;
};

struct IdentityDocument {
  std::string schema_version{IDENTITY_DOCUMENT_VERSION};
  std::vector<LocalPackageIdentity> identities;  // in the pipeline's order
  bool operator==(const IdentityDocument&) const = default;
};

// Decodes the whole bytes of an identities file; the error holds the
// complete message with its position.
std::expected<IdentityDocument, codec::CodecError> parse_identity_document(std::string_view bytes);

// The text form of `document`, final line feed included. Never fails.
std::string encode_identity_document(const IdentityDocument& document);

}  // namespace qor::bridge

template <>
struct qor::codec::Record<qor::bridge::LocalPackageIdentity> {
  using T = qor::bridge::LocalPackageIdentity;
  static constexpr std::string_view name = "LocalPackageIdentity";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(required("sourceKey", &T::source_key),
                                            required("packageId", &T::package_id),
                                            required("displayName", &T::display_name));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::skip;
};

template <>
struct qor::codec::Record<qor::bridge::IdentityDocument> {
  using T = qor::bridge::IdentityDocument;
  static constexpr std::string_view name = "IdentityDocument";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(defaulted("schemaVersion", &T::schema_version),
                                            defaulted("identities", &T::identities));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::skip;
};
