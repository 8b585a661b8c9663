#pragma once
// The dependency query executor: which products need a dependency of a
// given name, and what was found that one product needs, read from the
// dependency observations of the BDL store.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "acquisition/catalog/dependency_records.h"
#include "acquisition/marketplace/site.h"
#include "bdl-store/store.h"
#include "orchestrator/task_contract.h"

namespace qor::acquisition {

// The checked parameters of a lookup.
struct DependencyQueryParams {
  std::string name;                          // at least one character
  std::optional<DependencyKind> dep_kind;    // none: every kind
  std::int64_t limit = 50;                   // 1 to 200
  std::int64_t offset = 0;                   // 0 or more
};

// Failures are AppErrorV1 "qor.catalog.unavailable" (category unavailable,
// correlation id "corr-dependencies-queries-executor", no params): a store
// read failed or a stored word is outside its set.
class DependencyQueries {
 public:
  virtual ~DependencyQueries() = default;
  virtual bool is_available() const = 0;
  // Matches by ASCII-case-insensitive equality of the name (and the kind
  // when given), ordered by product id then observation id; `total` counts
  // all matches, `matches` holds the requested page.
  virtual std::expected<DependenciesLookupResultV05, orchestrator::AppErrorV1> lookup(
      const DependencyQueryParams& params) const = 0;
  // None when the product is not stored.
  virtual std::expected<std::optional<DependenciesListByProductResultV05>, orchestrator::AppErrorV1>
  list_by_product(std::string_view product_id) const = 0;
};

// The executor over `store`, which it shares; every call reads afresh.
std::shared_ptr<const DependencyQueries> new_store_dependency_queries(
    std::shared_ptr<bdl::BdlStore> store, const MarketplaceSite& site = configured_marketplace_site());

// The host of a source address for the install advice: after the first
// "://", before the first "#", "/" or "?", after the last "@", before the
// first ":", ASCII lower-cased.
std::string advisory_host(std::string_view address);

}  // namespace qor::acquisition
