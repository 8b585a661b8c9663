#pragma once
// The JSON documents the BDL store keeps in its columns and command journals:
// one member table per record, members in writing order. Written compactly,
// absent optional texts as null. On reading, members may come in any order, a
// member given twice is refused, and members outside the record are refused
// except by the two command results that later versions may extend
// (`RemovedLocalEntries`, `LibraryEntryMetadata`): those read an unknown
// member's value through, whatever its shape, and drop it, so a stored result
// stays replayable.

#include "bdl-store/dependencies.h"
#include "bdl-store/entry_metadata.h"
#include "bdl-store/library_cards.h"
#include "bdl-store/terms.h"
#include "support/codec/codec.h"

template <>
struct qor::codec::Record<qor::bdl::DependencyResolutionEvidence> {
  using T = qor::bdl::DependencyResolutionEvidence;
  static constexpr std::string_view name = "DependencyResolutionEvidence";
  static const Members<T>& members() {
    static const auto m = qor::codec::members<T>(required("linkText", &T::link_text), required("linkUrl", &T::link_url),
                                                 required("span", &T::span), optional("note", &T::note));
    return m;
  }
  static constexpr auto unknown_keys = qor::codec::UnknownKeys::refuse;
};

template <>
struct qor::codec::Record<qor::bdl::LibraryCardTarget> {
  using T = qor::bdl::LibraryCardTarget;
  static constexpr std::string_view name = "LibraryCardTarget";
  static const Members<T>& members() {
    static const auto m = qor::codec::members<T>(required("kind", &T::kind), required("id", &T::id));
    return m;
  }
  static constexpr auto unknown_keys = qor::codec::UnknownKeys::refuse;
};

template <>
struct qor::codec::Record<qor::bdl::RemoveLibraryCards> {
  using T = qor::bdl::RemoveLibraryCards;
  static constexpr std::string_view name = "RemoveLibraryCards";
  static const Members<T>& members() {
    static const auto m =
        qor::codec::members<T>(required("schemaVersion", &T::schema_version), required("targets", &T::targets));
    return m;
  }
  static constexpr auto unknown_keys = qor::codec::UnknownKeys::refuse;
};

template <>
struct qor::codec::Record<qor::bdl::RemoveLocalEntries> {
  using T = qor::bdl::RemoveLocalEntries;
  static constexpr std::string_view name = "RemoveLocalEntries";
  static const Members<T>& members() {
    static const auto m =
        qor::codec::members<T>(required("schemaVersion", &T::schema_version), required("entryIds", &T::entry_ids));
    return m;
  }
  // Written as a fingerprint only; never read back.
};

template <>
struct qor::codec::Record<qor::bdl::RemovedLocalEntries> {
  using T = qor::bdl::RemovedLocalEntries;
  static constexpr std::string_view name = "RemovedLocalEntries";
  static const Members<T>& members() {
    static const auto m =
        qor::codec::members<T>(required("schemaVersion", &T::schema_version), required("entryIds", &T::entry_ids));
    return m;
  }
  static constexpr auto unknown_keys = qor::codec::UnknownKeys::skip;
};

template <>
struct qor::codec::Record<qor::bdl::LibraryEntryMetadata> {
  using T = qor::bdl::LibraryEntryMetadata;
  static constexpr std::string_view name = "LibraryEntryMetadata";
  static const Members<T>& members() {
    static const auto m =
        qor::codec::members<T>(required("schemaVersion", &T::schema_version), required("entryId", &T::entry_id),
                               required("revision", &T::revision, u64), required("displayName", &T::display_name),
                               optional("productId", &T::product_id), optional("thumbnailRef", &T::thumbnail_ref));
    return m;
  }
  static constexpr auto unknown_keys = qor::codec::UnknownKeys::skip;
};

template <>
struct qor::codec::Record<qor::bdl::LibraryEntryMetadataUpdate> {
  using T = qor::bdl::LibraryEntryMetadataUpdate;
  static constexpr std::string_view name = "LibraryEntryMetadataUpdate";
  static const Members<T>& members() {
    static const auto m = qor::codec::members<T>(
        required("schemaVersion", &T::schema_version), required("entryId", &T::entry_id),
        required("expectedRevision", &T::expected_revision, u64), required("displayName", &T::display_name),
        optional("productId", &T::product_id), optional("thumbnailRef", &T::thumbnail_ref));
    return m;
  }
  // Written as a fingerprint only; never read back.
};

template <>
struct qor::codec::Record<qor::bdl::TermWarning> {
  using T = qor::bdl::TermWarning;
  static constexpr std::string_view name = "TermWarning";
  static const Members<T>& members() {
    static const auto m = qor::codec::members<T>(required("code", &T::code), optional("item", &T::item));
    return m;
  }
  static constexpr auto unknown_keys = qor::codec::UnknownKeys::refuse;
};
