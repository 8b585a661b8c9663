/*
 * Defines the closed word sets and plain records that make up the two replies, and ties them to
 * the JSON codec. A reply owns its nested records by value, so it can be copied and compared with
 * == without the store. Words gives each enum its spellings, and Record declares a member table
 * whose definition sits in the matching .cpp. A new word or record therefore needs changes in more
 * than one place.
 */
#pragma once
// Dependency words (what a product needs, where on its page the need was
// found, how it was read) and the reply records of the dependency queries.
// Every key of a reply record is always written, in declaration order; an
// absent value as null.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bdl-store/catalog.h"
#include "support/codec/codec.h"

namespace qor::acquisition {

// The enumerators here and below pair with the names in their Words specialization by position
// alone, so a word added or moved in one list has to be added or moved likewise in the other.
enum class DependencyKind { shader, tool_package, avatar_base, other };
enum class SourceSpan { body, subproduct_name, image, title, description_link };
enum class ExtractionMethod { explicit_heading, bullet, one_line, prose, title, link };
enum class InstallSource { vpm, booth_page, external_page, unknown };
enum class AdvisoryConfidence { strong, weak };
enum class DependencyProductStatus { complete, missing };

struct ResolutionEvidenceV05 {
  std::string link_text;
  std::string link_url;
  SourceSpan span = SourceSpan::description_link;
  std::optional<std::string> note;
  bool operator==(const ResolutionEvidenceV05&) const = default;
};

struct ResolutionV05 {
  std::string product_id;
  bool confirmed = false;
  std::vector<ResolutionEvidenceV05> evidence;
  bool operator==(const ResolutionV05&) const = default;
};

struct DependencyObservationV05 {
  DependencyKind dep_kind = DependencyKind::other;
  std::string dep_name;
  std::optional<std::string> version_hint;
  std::string raw_quote;
  SourceSpan source_span = SourceSpan::body;
  ExtractionMethod extraction_method = ExtractionMethod::prose;
  std::string extracted_by;
  std::string observed_at;
  // Kept whether or not it is confirmed; its `confirmed` flag tells which.
  std::optional<ResolutionV05> resolution;
  bool operator==(const DependencyObservationV05&) const = default;
};

struct DependenciesListByProductResultV05 {
  std::string product_id;
  DependencyProductStatus product_status = DependencyProductStatus::complete;
  std::vector<DependencyObservationV05> observations;
  bool operator==(const DependenciesListByProductResultV05&) const = default;
};

struct InstallAdvisoryV05 {
  InstallSource install_source = InstallSource::unknown;
  AdvisoryConfidence confidence = AdvisoryConfidence::weak;
  bool operator==(const InstallAdvisoryV05&) const = default;
};

struct DependencyMatchV05 {
  std::string product_id;
  std::optional<std::string> product_title;
  std::optional<std::string> availability_raw;
  bdl::AvailabilityStatus availability_status = bdl::AvailabilityStatus::unknown;
  DependencyKind dep_kind = DependencyKind::other;
  std::string dep_name;
  std::optional<std::string> version_hint;
  std::string raw_quote;
  SourceSpan source_span = SourceSpan::body;
  ExtractionMethod extraction_method = ExtractionMethod::prose;
  // Set for a confirmed resolution; an unconfirmed one reads as none here, though the list by
  // product shows it.
  std::optional<std::string> resolved_product_id;
  // Can be none while resolved_product_id is set, as for a need read from prose.
  std::optional<InstallAdvisoryV05> advisory;
  bool operator==(const DependencyMatchV05&) const = default;
};

struct DependenciesLookupResultV05 {
  // Counts hits before paging, so it can differ from matches.size(): offset 3 over three hits
  // gives 3 and no matches.
  std::int64_t total = 0;
  std::vector<DependencyMatchV05> matches;
  bool operator==(const DependenciesLookupResultV05&) const = default;
};

support::json::Value serialize_dependencies_list_by_product_result_v05(const DependenciesListByProductResultV05& r);
support::json::Value serialize_dependencies_lookup_result_v05(const DependenciesLookupResultV05& r);

}  // namespace qor::acquisition

template <>
struct qor::codec::Words<qor::acquisition::DependencyKind> {
  // tool_package is enumerator 1 and so takes names[1].
  static constexpr std::string_view names[] = {"shader", "tool_package", "avatar_base", "other"};
};
template <>
struct qor::codec::Words<qor::acquisition::SourceSpan> {
  static constexpr std::string_view names[] = {"body", "subproduct_name", "image", "title", "description_link"};
};
template <>
struct qor::codec::Words<qor::acquisition::ExtractionMethod> {
  static constexpr std::string_view names[] = {"explicit_heading", "bullet", "one_line", "prose", "title", "link"};
};
template <>
struct qor::codec::Words<qor::acquisition::InstallSource> {
  static constexpr std::string_view names[] = {"vpm", "booth_page", "external_page", "unknown"};
};
template <>
struct qor::codec::Words<qor::acquisition::AdvisoryConfidence> {
  static constexpr std::string_view names[] = {"strong", "weak"};
};
template <>
struct qor::codec::Words<qor::acquisition::DependencyProductStatus> {
  static constexpr std::string_view names[] = {"complete", "missing"};
};

namespace qor::codec {

// #Type makes the record's name from the type's own, so renaming a type also changes the name
// given to the codec. members() is only declared here: a type listed below without a definition in
// the .cpp fails at link time once its table is used.
#define QOR_DEPENDENCY_RECORD(Type)                            \
  template <>                                                  \
  struct Record<acquisition::Type> {                           \
    static constexpr std::string_view name = #Type;            \
    static const Members<acquisition::Type>& members();        \
  };
QOR_DEPENDENCY_RECORD(ResolutionEvidenceV05)
QOR_DEPENDENCY_RECORD(ResolutionV05)
QOR_DEPENDENCY_RECORD(DependencyObservationV05)
QOR_DEPENDENCY_RECORD(DependenciesListByProductResultV05)
QOR_DEPENDENCY_RECORD(InstallAdvisoryV05)
QOR_DEPENDENCY_RECORD(DependencyMatchV05)
QOR_DEPENDENCY_RECORD(DependenciesLookupResultV05)
#undef QOR_DEPENDENCY_RECORD

}  // namespace qor::codec
