/*
 * Classifies a package's pathname record and normalises entry names, working on text alone without
 * touching the file system. pathname_verdict cleans the record, rebuilds it without "." segments
 * and picks one kind, which the two refusal predicates then map to each reader's policy. Both path
 * builders share one splitter but treat empty segments differently.
 */
#include "unity-bridge/material_exec/unitypackage_paths.h"

#include <vector>

#include "support/text.h"

namespace qor::bridge {
namespace {

// A byte-order mark or a control character in UTF-8 text.
bool holds_mark_or_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // A lead byte at the very end pairs with 0, which falls outside the C1 range.
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (c == 0xC2 && next >= 0x80 && next <= 0x9F) return true;  // U+0080 to U+009F
    if (text.substr(i, 3) == "\xEF\xBB\xBF") return true;        // U+FEFF
  }
  return false;
}

// Empty segments are kept, so "a//b/" gives "a", "", "b", "" and empty text gives one empty
// segment. The views point into the caller's buffer, which must outlive them.
std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// Empty, rooted, holding ":", or with an empty or ".." segment.
bool unsafe_text(std::string_view text) {
  if (text.empty() || text.starts_with('/') || text.find(':') != std::string_view::npos) return true;
  for (std::string_view segment : split_segments(text)) {
    if (segment.empty() || segment == "..") return true;
  }
  return false;
}

}  // namespace

PathnameVerdict pathname_verdict(std::string_view content) {
  using Kind = PathnameVerdict::Kind;
  PathnameVerdict verdict;
  verdict.text = std::string(support::trim_white_space(content));
  for (char& c : verdict.text) {
    if (c == '\\') c = '/';
  }
  if (holds_mark_or_control(verdict.text)) {
    verdict.kind = Kind::refused_text;
    return verdict;
  }
  // A flag, not a test for an empty asset_path, decides the separator: "/Assets/x" starts with an
  // empty segment and must keep its leading "/", or it would pass for "Assets/x".
  bool first = true;
  for (std::string_view segment : split_segments(verdict.text)) {
    if (segment == ".") continue;
    if (!first) verdict.asset_path += '/';
    verdict.asset_path += segment;
    first = false;
  }
  // Tested before unsafe_text, so "Packages/../x" refuses the package in staging too.
  if (verdict.asset_path.starts_with("Packages/")) verdict.kind = Kind::refused_packages;
  else if (unsafe_text(verdict.text)) verdict.kind = Kind::unsafe;
  else if (verdict.asset_path.starts_with("Assets/")) verdict.kind = Kind::assets;
  else verdict.kind = Kind::elsewhere;
  return verdict;
}

bool inspection_refuses(PathnameVerdict::Kind kind) {
  using Kind = PathnameVerdict::Kind;
  return kind == Kind::refused_text || kind == Kind::refused_packages || kind == Kind::unsafe;
}

bool staging_refuses(PathnameVerdict::Kind kind) {
  using Kind = PathnameVerdict::Kind;
  return kind == Kind::refused_text || kind == Kind::refused_packages;
}

std::string staged_entry_key(std::string_view path_text) {
  std::string out;
  for (std::string_view segment : split_segments(path_text)) {
    if (segment.empty() || segment == ".") continue;
    // Empty segments were skipped above, so an empty `out` does mean no segment yet.
    if (!out.empty()) out += '/';
    out += segment;
  }
  return out;
}

}  // namespace qor::bridge
