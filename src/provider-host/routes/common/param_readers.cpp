/*
 * Turns loosely typed route input into the values the routes work with, and steps through the
 * known-package table for legacy scans. The readers are independent of each other and report
 * unusable input by an empty result. Two helpers keep a condition on the caller:
 * collect_validated_product_ids expects checked input, and next_legacy_scan_candidate expects its
 * position back unchanged between calls.
 */
#include "provider-host/routes/common/param_readers.h"

#include <climits>

#include "provider-host/routes/common/route_params.h"

namespace qor::host {

std::optional<std::string> read_repo_id_param(const Value& envelope) {
  return read_single_text_param(envelope, "repoId");
}

// The view points into the envelope, which has to outlive it. An empty result can mean a missing
// planId, one that is not text, or an empty one.
std::string_view read_params_plan_id(const Value& envelope) {
  if (!envelope.is_object()) return {};
  auto params = envelope.find("params");
  if (params == envelope.end() || !params->is_object()) return {};
  auto plan = params->find("planId");
  if (plan == params->end() || !plan->is_string()) return {};
  return plan->get_ref<const std::string&>();
}

std::vector<std::string> collect_validated_product_ids(const Value& product_ids) {
  std::vector<std::string> out;
  // Each element has to be a string already; get throws on another type. Order and duplicates are
  // kept.
  for (const auto& id : product_ids) out.push_back(id.get<std::string>());
  return out;
}

std::optional<std::pair<std::int64_t, std::string>> parse_downloadable_id_pair(std::string_view id_text,
                                                                               std::string_view anchor_text) {
  std::string_view digits = id_text;
  bool negative = false;
  // One leading sign is allowed. A sign alone leaves no digits and is refused just below.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  // Accumulate towards the negative side so INT64_MIN fits.
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    // Division truncates towards zero, so this is the exact limit. For the digit 8 the bound is
    // -922337203685477580, which still gives INT64_MIN; for the digit 9 it is -922337203685477579,
    // and the same value is refused.
    if (value < (INT64_MIN + d) / 10) return std::nullopt;
    value = value * 10 - d;
  }
  if (!negative) {
    // 9223372036854775808 without a minus sign has no positive counterpart in 64 bits, and
    // negating it would overflow.
    if (value == INT64_MIN) return std::nullopt;
    value = -value;
  }
  return std::pair{value, std::string(anchor_text)};
}

std::vector<bdl::SubproductObservation> copy_parsed_subproducts(
    const std::vector<acquisition::BoothVariation>& subproducts) {
  std::vector<bdl::SubproductObservation> out;
  out.reserve(subproducts.size());
  for (const auto& s : subproducts) {
    // The members are filled by position, so this order has to match the declaration of
    // SubproductObservation.
    out.push_back(bdl::SubproductObservation{s.variation_id, s.name, s.price_amount, s.price_currency,
                                             s.availability});
  }
  return out;
}

std::optional<LegacyScanCandidate> next_legacy_scan_candidate(std::span<const KnownPackage> table,
                                                              std::size_t& position,
                                                              const std::optional<std::string>& repositories,
                                                              const RepoLegacyPathsReader& read_repo_legacy_paths) {
  while (position < table.size()) {
    // The position moves on before the row is judged, so neither skipped nor returned rows are
    // seen again. Start at 0 and call until the result is empty.
    const std::size_t at = position++;
    const KnownPackage& p = table[at];
    if (p.detection != KnownPackageDetection::scanned) continue;
    if (p.marker_keywords.empty() && p.asset_guids.empty() && p.version_guid_sets.empty()) continue;
    std::optional<LegacyPaths> cached;
    // Asked only for rows that passed the checks above, and only when both the repositories text
    // and a reader are given; otherwise the paths are worked out without cached ones.
    if (repositories && read_repo_legacy_paths) cached = read_repo_legacy_paths(*repositories, p.repository_index_url, p.id);
    LegacyPaths paths = known_package_legacy_paths(p, cached);
    if (paths.folders.empty() && paths.files.empty()) continue;
    return LegacyScanCandidate{at, std::move(paths.folders), std::move(paths.files)};
  }
  return std::nullopt;
}

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// A path that begins with a separator has an empty first component, so "/Assets/x" does not count
// as inside Assets.
std::string_view first_component(std::string_view path) {
  const auto end = std::find_if(path.begin(), path.end(), is_separator);
  return path.substr(0, static_cast<std::size_t>(end - path.begin()));
}

}  // namespace

bool is_inside_assets(std::string_view relative_path) {
  // Compares the whole component in exact case: "Assets/a" passes, while "AssetsOld/a" and
  // "Assets" itself do not.
  return first_component(relative_path) == "Assets" && relative_path != "Assets";
}

std::vector<std::string> expand_asset_ancestors(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& path : paths) {
    std::string_view p = path;
    // Each turn drops one component, so "Assets/A/b.png" adds itself and then "Assets/A", but not
    // "Assets". Ancestors shared by several paths are added once for each path.
    while (!p.empty()) {
      if (is_inside_assets(p)) out.emplace_back(p);
      std::size_t cut = p.size();
      while (cut > 0 && !is_separator(p[cut - 1])) --cut;  // drop the last component
      while (cut > 0 && is_separator(p[cut - 1])) --cut;   // and the separators before it
      p = p.substr(0, cut);
    }
  }
  return out;
}

}  // namespace qor::host
