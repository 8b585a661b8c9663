/*
 * Decides what a path means from its characters alone, so the answers do not depend on what exists
 * on disk. The string_view functions cut at either slash, while the two that take a
 * filesystem::path cut only at "/", and folder_holding works on what without_trailing_dots
 * returns.
 */
#include "support/path_rules.h"

namespace qor::support {
namespace {
bool is_sep(char c) { return c == '\\' || c == '/'; }
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
}  // namespace

bool has_drive_root(std::string_view path) {
  return path.size() >= 3 && is_ascii_letter(path[0]) && path[1] == ':' && is_sep(path[2]);
}

bool is_absolute_path(std::string_view path) {
  if (!path.empty() && path.front() == '/') return true;
  if (has_drive_root(path)) return true;
  // UNC, verbatim and device prefixes all begin with two backslashes followed
  // by something that is not a separator.
  if (path.size() >= 3 && path[0] == '\\' && path[1] == '\\' && !is_sep(path[2])) return true;
  return false;
}

}  // namespace qor::support

namespace qor::support {

std::string_view last_path_component(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  const auto cut = path.find_last_of("/\\");
  const std::string_view last = cut == std::string_view::npos ? path : path.substr(cut + 1);
  // Trimming has already turned "C:\" into "C:", so both end here as empty; "x/C:" has a cut and
  // keeps "C:".
  const bool bare_drive = cut == std::string_view::npos && last.size() == 2 && last[1] == ':' &&
                          ((last[0] >= 'A' && last[0] <= 'Z') || (last[0] >= 'a' && last[0] <= 'z'));
  return bare_drive ? std::string_view{} : last;
}

}  // namespace qor::support

namespace qor::support {

std::filesystem::path without_trailing_dots(const std::filesystem::path& named) {
  std::string text = named.native();
  for (;;) {
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    // Cutting "/." can expose more to trim, hence the loop: "/w/wh/.//." becomes "/w/wh/./", then
    // "/w/wh". The size check keeps "/." from becoming empty.
    if (text.size() > 2 && text.ends_with("/.")) {
      text.resize(text.size() - 2);
      continue;
    }
    return text;
  }
}

std::filesystem::path folder_holding(const std::filesystem::path& named) {
  const std::filesystem::path trimmed = without_trailing_dots(named);
  // Must come before parent_path, which would turn "/w/wh/.." into "/w/wh", a folder below the one
  // named.
  if (trimmed.filename() == "..") return trimmed / "..";
  const std::filesystem::path parent = trimmed.parent_path();
  if (parent.empty() || parent == trimmed) return named;
  return parent;
}

}  // namespace qor::support
