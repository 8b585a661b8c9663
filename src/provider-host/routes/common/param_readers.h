#pragma once
// Small pure steps the route families use while reading a request or
// preparing data for a store: single-parameter readers, identifier copies,
// catalog capture conversions, and two steps of
// the production adapter's local input import. Callers own the replies.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acquisition/marketplace/product_page.h"
#include "bdl-store/products.h"
#include "provider-host/wyk_production_adapter/known_packages.h"
#include "support/json/json.h"

namespace qor::host {

using support::json::Value;

// The `repoId` of a `params` object whose only member it is, when it is a
// non-empty string; else nothing.
std::optional<std::string> read_repo_id_param(const Value& envelope);

// The string at "/params/planId" as a view into `envelope`, else empty.
std::string_view read_params_plan_id(const Value& envelope);

// Every element of an array the route has already checked to hold strings,
// in order.
std::vector<std::string> collect_validated_product_ids(const Value& product_ids);

// (id, anchor text) when `id_text` is a decimal signed 64-bit integer with an
// optional sign and leading zeros allowed; else nothing.
std::optional<std::pair<std::int64_t, std::string>> parse_downloadable_id_pair(std::string_view id_text,
                                                                               std::string_view anchor_text);

// The page's variations as the product observation's subproducts, in order,
// each text unchanged and each absent text absent.
std::vector<bdl::SubproductObservation> copy_parsed_subproducts(
    const std::vector<acquisition::BoothVariation>& subproducts);

// The cached legacy paths of a package, or nothing when the listing, the
// package or its versions are missing or unreadable: (VPM folder, index URL,
// package id). read_repo_legacy_paths is the production reader.
using RepoLegacyPathsReader =
    std::function<std::optional<LegacyPaths>(const std::string&, const std::string&, const std::string&)>;

// The next package from `position` on (advanced past every entry looked at)
// that is scanned for, has detection facts and has legacy paths, preferring
// the cached repository lists over the table's own when they are not empty;
// its paths normalised (known_package_legacy_paths).
std::optional<LegacyScanCandidate> next_legacy_scan_candidate(std::span<const KnownPackage> table,
                                                              std::size_t& position,
                                                              const std::optional<std::string>& repositories,
                                                              const RepoLegacyPathsReader& read_repo_legacy_paths);

// True when the first component is "Assets" and the path is not "Assets".
bool is_inside_assets(std::string_view relative_path);

// Each path and then each of its ancestors that lies inside "Assets", in
// order ("/" and "\" both separate components; ancestors keep the path's own
// text).
std::vector<std::string> expand_asset_ancestors(const std::vector<std::string>& paths);

}  // namespace qor::host
