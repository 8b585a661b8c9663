#pragma once
// The production evidence record: one finding of the recipe resolution (a
// missing asset or package, a version mismatch, a guard that denied), one
// file `<evidenceId>.json` each. All four records skip unknown keys.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "orchestrator/production_docs/enumerations.h"
#include "support/codec/codec.h"

namespace qor::orchestrator {

// What a finding is about. `label` is left out when none; the array form
// holds one or two values.
struct EvidenceSubject {
  std::string ref;  // "warehouse:<id>" or "provider:<a>:<b>"
  std::optional<std::string> label;
  bool operator==(const EvidenceSubject&) const = default;
};

// Which resolution and task produced a finding. Each member is left out when
// none, so a reference without members is written as {}; the array form
// holds zero to two values.
struct EvidenceSourceRef {
  std::optional<std::string> local_resolution_id;
  std::optional<std::string> task_correlation;
  bool operator==(const EvidenceSourceRef&) const = default;
};

// How a finding was settled.
struct EvidenceResolution {
  std::string resolved_at;
  std::string resolution_ref;
  bool operator==(const EvidenceResolution&) const = default;
};

// One evidence record. A missing `sourceRef` reads as a reference without
// members (null is refused); `resolution` absent or null is none and is
// written as null. The array form needs all eight values.
struct ProductionEvidenceV01 {
  std::string schema_version;  // the evidence store writes only "0.1"
  std::string evidence_id;
  EvidenceKind kind = EvidenceKind::missing_asset;
  EvidenceSubject subject;
  std::string observed_at;
  std::string detail;
  EvidenceSourceRef source_ref;
  std::optional<EvidenceResolution> resolution;
  bool operator==(const ProductionEvidenceV01&) const = default;
};

// An evidence file's text: two-space indent, followed by one line feed.
std::string encode_production_evidence(const ProductionEvidenceV01& evidence);

// Reads the whole text of an evidence file; only white space may follow the
// record. Checks no value. Messages end with the position.
std::expected<ProductionEvidenceV01, codec::CodecError> decode_production_evidence(std::string_view text);

}  // namespace qor::orchestrator

template <>
struct qor::codec::Record<qor::orchestrator::EvidenceSubject> {
  using T = qor::orchestrator::EvidenceSubject;
  static constexpr std::string_view name = "EvidenceSubject";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(required("ref", &T::ref), defaulted("label", &T::label, omit_when_none));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::skip;
};

template <>
struct qor::codec::Record<qor::orchestrator::EvidenceSourceRef> {
  using T = qor::orchestrator::EvidenceSourceRef;
  static constexpr std::string_view name = "EvidenceSourceRef";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(defaulted("localResolutionId", &T::local_resolution_id, omit_when_none),
                                            defaulted("taskCorrelation", &T::task_correlation, omit_when_none));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::skip;
};

template <>
struct qor::codec::Record<qor::orchestrator::EvidenceResolution> {
  using T = qor::orchestrator::EvidenceResolution;
  static constexpr std::string_view name = "EvidenceResolution";
  static const Members<T>& members() {
    static const auto m =
        codec::members<T>(required("resolvedAt", &T::resolved_at), required("resolutionRef", &T::resolution_ref));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::skip;
};

template <>
struct qor::codec::Record<qor::orchestrator::ProductionEvidenceV01> {
  using T = qor::orchestrator::ProductionEvidenceV01;
  static constexpr std::string_view name = "ProductionEvidenceV01";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(
        required("schemaVersion", &T::schema_version), required("evidenceId", &T::evidence_id),
        required("kind", &T::kind), required("subject", &T::subject), required("observedAt", &T::observed_at),
        required("detail", &T::detail), defaulted("sourceRef", &T::source_ref), optional("resolution", &T::resolution));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::skip;
};
