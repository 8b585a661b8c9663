/*
 * Judges asset paths purely as text: one function accepts or refuses a single path, the other
 * looks for paths in a list that cannot exist side by side once ASCII letter case is ignored. The
 * single check scans bytes first and then walks the segments. The list check fills a set of folded
 * paths, reporting two that fold alike, and then looks up each path's ancestors in that finished
 * set.
 */
#include "provider-host/wyk_production_adapter/asset_paths.h"

#include <set>

#include "provider-host/wyk_production_adapter/adapter_errors.h"
#include "support/text.h"

namespace qor::host {

namespace {

bool is_refused_character(unsigned char c) {
  switch (c) {
    case '<': case '>': case '"': case '*': case ':': case '?': case '\\': case '|':
      return true;
    default:
      return c < 0x20 || c == 0x7F;
  }
}

}  // namespace

bool is_safe_asset_path(std::string_view path) {
  // "Assets/" alone has 7 bytes and gets past this line; its empty last segment refuses it below.
  if (path.size() <= 6 || !path.starts_with("Assets/")) return false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    if (is_refused_character(c)) return false;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < path.size()) {
      const auto next = static_cast<unsigned char>(path[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  std::size_t start = 0;
  // The bound includes size() so that a trailing slash is seen: "Assets/a/" has 9 bytes, and the
  // round at start 9 yields an empty segment.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == ".." || segment.back() == '.' || segment.back() == ' ')
      return false;
    start = end + 1;
  }
  return true;
}

std::expected<void, orchestrator::AppErrorV1> check_windows_path_collisions(const std::vector<std::string>& paths) {
  // The set merges exact duplicates, which would otherwise collide with themselves, and fixes the
  // order, so the path reported does not depend on the caller's order.
  const std::set<std::string> ordered(paths.begin(), paths.end());
  std::set<std::string> lowered;
  for (const std::string& path : ordered) {
    if (!lowered.insert(support::to_ascii_lowercase(path)).second)
      return std::unexpected(
          host_wyk_production_error("asset_conflict", std::string(wyk_detail::PATHS_COLLIDE) + path));
  }
  for (const std::string& path : lowered) {
    // Ancestors are cut at slashes only: "assets/tex/a.png" looks up "assets/tex", then "assets".
    for (std::size_t cut = path.rfind('/'); cut != std::string::npos && cut > 0; cut = path.rfind('/', cut - 1)) {
      const std::string ancestor = path.substr(0, cut);
      if (lowered.contains(ancestor))
        return std::unexpected(
            host_wyk_production_error("asset_conflict", std::string(wyk_detail::FILE_IS_DIRECTORY) + ancestor));
    }
  }
  return {};
}

}  // namespace qor::host
