#pragma once
// Dependency claims found in product descriptions: append-only observations
// with the evidence that tied a claim to a catalogued product.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bdl-store/store.h"

namespace qor::bdl {

struct DependencyResolutionEvidence {
  std::string link_text;
  std::string link_url;
  std::string span;
  std::optional<std::string> note;
  friend bool operator==(const DependencyResolutionEvidence&, const DependencyResolutionEvidence&) = default;
};

struct NewDependencyObservation {
  std::string product_id;
  std::string dep_kind;  // shader | tool_package | avatar_base | other
  std::string dep_name;
  std::string raw_quote;
  std::string source_span;  // body | subproduct_name | image | title | description_link
  std::optional<std::string> version_hint;
  std::optional<std::string> resolved_ref_product_id;  // needs evidence
  std::vector<DependencyResolutionEvidence> resolution_evidence;
  std::string extraction_method;
  std::string extracted_by;
  std::string observed_at;
  std::string processor_version;
  std::optional<std::string> content_hash;
  std::optional<std::string> run_id;
};

struct DependencyObservation {
  std::int64_t observation_id = 0;
  std::string product_id;
  std::string dep_kind;
  std::string dep_name;
  std::string raw_quote;
  std::string source_span;
  std::optional<std::string> version_hint;
  std::optional<std::string> resolved_ref_product_id;
  std::optional<std::vector<DependencyResolutionEvidence>> resolution_evidence;  // none when stored NULL
  bool confirmed_by_human = false;
  std::string extraction_method;
  std::string extracted_by;
  std::string observed_at;
  std::string processor_version;
  std::optional<std::string> content_hash;
  std::optional<std::string> run_id;
  friend bool operator==(const DependencyObservation&, const DependencyObservation&) = default;
};

// The stored form of a non-empty evidence list: a compact JSON array of
// {"linkText","linkUrl","span","note"} objects, note null when absent.
std::string encode_resolution_evidence_json(const std::vector<DependencyResolutionEvidence>& evidence);

// Stores one observation in one write transaction (an empty evidence list
// as NULL) and returns it as stored. A column rule the row breaks (a word
// outside its set, an unknown product, a resolution without evidence) is
// the store failure and nothing is stored.
BdlResult<DependencyObservation> record_dependency_observation(BdlStore& store, const NewDependencyObservation& o);

// All observations by id.
BdlResult<std::vector<DependencyObservation>> list_dependency_observations(BdlStore& store);
// The product's observations by id.
BdlResult<std::vector<DependencyObservation>> list_product_dependency_observations(BdlStore& store,
                                                                                   std::string_view product_id);
// One observation on a locked connection; none when no row has that id.
// Stored evidence that does not read is CorruptValue ("resolution_evidence",
// the stored text).
BdlResult<std::optional<DependencyObservation>> load_dependency_observation(support::sqlite::Database& db,
                                                                            std::int64_t observation_id);

}  // namespace qor::bdl
