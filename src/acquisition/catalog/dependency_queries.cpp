/*
 * Answers two questions from the dependency observations in the BDL store: which products name a
 * given dependency, and what one product depends on. The lookup first gathers matching keys, then
 * reads and enriches just the requested page; the product query converts its rows directly. Stored
 * words are turned into enums on the way out. Whatever goes wrong, the caller gets the same
 * "unavailable" error and no partial result.
 */
#include "acquisition/catalog/dependency_queries.h"

#include <algorithm>
#include <map>

#include "acquisition/catalog/description_dependencies.h"
#include "bdl-store/catalog.h"
#include "bdl-store/dependencies.h"
#include "bdl-store/products.h"
#include "support/text.h"

namespace qor::acquisition {

namespace {

namespace oc = orchestrator;

// The store's own error text is not carried along, so a caller cannot tell a failed read from an
// unknown stored word.
oc::AppErrorV1 unavailable() {
  oc::AppErrorV1 e;
  e.code = "qor.catalog.unavailable";
  e.category = oc::ErrorCategory::unavailable;
  e.message_key = "errors.catalog.unavailable";
  e.correlation_id = "corr-dependencies-queries-executor";
  return e;
}

// A stored word that the enum does not know fails the whole query; the row is not skipped.
template <class E>
std::expected<E, oc::AppErrorV1> word_of(std::string_view w) {
  auto v = codec::from_word<E>(w);
  if (!v) return std::unexpected(unavailable());
  return *v;
}

class StoreDependencyQueries final : public DependencyQueries {
 public:
  StoreDependencyQueries(std::shared_ptr<bdl::BdlStore> store, MarketplaceSite site)
      : store_(std::move(store)), site_(std::move(site)) {}

  bool is_available() const override { return true; }

  // Matches are ordered by product id as text ("10" before "9"), then by observation id. Offset
  // and limit must not be negative, because they are cast to an unsigned type.
  std::expected<DependenciesLookupResultV05, oc::AppErrorV1> lookup(
      const DependencyQueryParams& params) const override {
    // Only the matching keys are read for the whole table; the rows of the
    // requested page are read in full afterwards.
    struct Key {
      std::int64_t id;
      std::string product_id;
    };
    std::vector<Key> matches;
    const std::string name = support::to_ascii_lowercase(params.name);
    const std::string_view kind = params.dep_kind ? codec::word(*params.dep_kind) : std::string_view();
    {
      // The lock lasts for this block only. The page loop takes it again for each row and releases
      // it before summary() goes to the store.
      auto conn = store_->lock();
      auto st = conn.get().prepare(
          "SELECT observation_id, product_id, dep_name, dep_kind FROM dependency_observations ORDER BY observation_id");
      if (!st) return std::unexpected(unavailable());
      while (true) {
        auto row = st->step();
        if (!row) return std::unexpected(unavailable());
        if (!*row) break;
        if (params.dep_kind && st->column_text(3) != kind) continue;
        // The whole name must match, ignoring ASCII case: "ShaderX" finds "shaderx" but not
        // "shaderx 2". Other letters must be identical.
        if (support::to_ascii_lowercase(st->column_text(2)) != name) continue;
        matches.push_back({st->column_int64(0), st->column_text(1)});
      }
    }
    // Rows come by id, so a stable sort keeps id order within a product.
    std::stable_sort(matches.begin(), matches.end(),
                     [](const Key& a, const Key& b) { return a.product_id < b.product_id; });
    DependenciesLookupResultV05 result;
    result.total = static_cast<std::int64_t>(matches.size());
    Cache cache;
    // With 5 matches, offset 4 and limit 10, from is 4 and to is min(5, 14) = 5, so one row is
    // read. Offset 9 is cut to 5 and gives an empty page with the total still 5.
    const auto from = static_cast<std::size_t>(std::min<std::int64_t>(params.offset, result.total));
    const auto to = std::min(matches.size(), from + static_cast<std::size_t>(params.limit));
    for (std::size_t i = from; i < to; ++i) {
      std::optional<bdl::DependencyObservation> observation;
      {
        auto conn = store_->lock();
        auto read = bdl::load_dependency_observation(conn.get(), matches[i].id);
        // An observation that has vanished since the keys were gathered fails the lookup, so a
        // page is never silently short.
        if (!read || !*read) return std::unexpected(unavailable());
        observation = std::move(**read);
      }
      auto match = build_dependency_match(*observation, cache);
      if (!match) return std::unexpected(match.error());
      result.matches.push_back(std::move(*match));
    }
    return result;
  }

  std::expected<std::optional<DependenciesListByProductResultV05>, oc::AppErrorV1> list_by_product(
      std::string_view product_id) const override {
    auto product = bdl::get_product_summary(*store_, product_id);
    if (!product) return std::unexpected(unavailable());
    // An empty optional means that the product is unknown; a known product without observations
    // gives a result with an empty list.
    if (!*product) return std::optional<DependenciesListByProductResultV05>();
    auto rows = bdl::list_product_dependency_observations(*store_, product_id);
    if (!rows) return std::unexpected(unavailable());
    DependenciesListByProductResultV05 result;
    result.product_id = (*product)->product_id;
    // Any status other than "missing" counts as complete.
    result.product_status =
        (*product)->status == "missing" ? DependencyProductStatus::missing : DependencyProductStatus::complete;
    for (const auto& o : *rows) {
      auto kind = word_of<DependencyKind>(o.dep_kind);
      auto span = word_of<SourceSpan>(o.source_span);
      auto method = word_of<ExtractionMethod>(o.extraction_method);
      if (!kind || !span || !method) return std::unexpected(unavailable());
      DependencyObservationV05 v{*kind,          o.dep_name,     o.version_hint,  o.raw_quote, *span,
                                 *method,        o.extracted_by, o.observed_at,   std::nullopt};
      // An unconfirmed resolution is listed too, with its confirmed flag; the lookup gives a
      // resolved product only once a human has confirmed it.
      if (o.resolved_ref_product_id) {
        ResolutionV05 r{*o.resolved_ref_product_id, o.confirmed_by_human, {}};
        for (const auto& e : o.resolution_evidence.value_or(std::vector<bdl::DependencyResolutionEvidence>{})) {
          auto espan = word_of<SourceSpan>(e.span);
          if (!espan) return std::unexpected(espan.error());
          r.evidence.push_back({e.link_text, e.link_url, *espan, e.note});
        }
        v.resolution = std::move(r);
      }
      result.observations.push_back(std::move(v));
    }
    return result;
  }

 private:
  using Cache = std::map<std::string, std::optional<bdl::ProductSummary>>;

  // Products that are not found are cached as well, so each id is read once per lookup. The
  // returned pointer stays valid while the cache grows, because std::map does not move its
  // elements on insertion.
  std::expected<const std::optional<bdl::ProductSummary>*, oc::AppErrorV1> summary(const std::string& id,
                                                                                  Cache& cache) const {
    auto it = cache.find(id);
    if (it == cache.end()) {
      auto read = bdl::get_product_summary(*store_, id);
      if (!read) return std::unexpected(unavailable());
      it = cache.emplace(id, std::move(*read)).first;
    }
    return &it->second;
  }

  std::expected<DependencyMatchV05, oc::AppErrorV1> build_dependency_match(const bdl::DependencyObservation& o,
                                                                          Cache& cache) const {
    auto product = summary(o.product_id, cache);
    if (!product) return std::unexpected(product.error());
    DependencyMatchV05 m;
    if (o.resolved_ref_product_id && o.confirmed_by_human) {
      m.resolved_product_id = o.resolved_ref_product_id;
      const auto& method = o.extraction_method;
      // Other extraction methods still give the resolved product id, but no install advice.
      if (method == "explicit_heading" || method == "one_line" || method == "bullet") {
        auto resolved = summary(*o.resolved_ref_product_id, cache);
        if (!resolved) return std::unexpected(resolved.error());
        const auto& r = **resolved;
        // A resolved product that is not in the store, or has no source address, counts as an
        // external page.
        const bool booth = r && r->source_url && is_marketplace_host(advisory_host(*r->source_url), site_.domain);
        m.advisory = InstallAdvisoryV05{booth ? InstallSource::booth_page : InstallSource::external_page,
                                        method == "bullet" ? AdvisoryConfidence::weak : AdvisoryConfidence::strong};
      }
    }
    // A match whose product is not in the store is kept, without title or availability text.
    if (**product) {
      m.product_title = (**product)->title;
      m.availability_raw = (**product)->availability;
    }
    // This must follow the block above, which fills the raw text it classifies.
    m.availability_status = bdl::classify_availability(m.availability_raw);
    auto kind = word_of<DependencyKind>(o.dep_kind);
    if (!kind) return std::unexpected(kind.error());
    auto span = word_of<SourceSpan>(o.source_span);
    if (!span) return std::unexpected(span.error());
    auto method = word_of<ExtractionMethod>(o.extraction_method);
    if (!method) return std::unexpected(method.error());
    m.dep_kind = *kind;
    m.source_span = *span;
    m.extraction_method = *method;
    m.dep_name = o.dep_name;
    m.version_hint = o.version_hint;
    m.raw_quote = o.raw_quote;
    m.product_id = o.product_id;
    return m;
  }

  std::shared_ptr<bdl::BdlStore> store_;  // never null
  MarketplaceSite site_;
};

}  // namespace

std::string advisory_host(std::string_view address) {
  std::string_view rest = address;
  if (auto at = rest.find("://"); at != std::string_view::npos) rest = rest.substr(at + 3);
  rest = rest.substr(0, rest.find_first_of("#/?"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  rest = rest.substr(0, rest.find(':'));
  return support::to_ascii_lowercase(rest);
}

// The result shares ownership of the store and keeps its own copy of the site.
std::shared_ptr<const DependencyQueries> new_store_dependency_queries(std::shared_ptr<bdl::BdlStore> store,
                                                                      const MarketplaceSite& site) {
  return std::make_shared<StoreDependencyQueries>(std::move(store), site);
}

}  // namespace qor::acquisition
