/*
 * Turns the folder names under an editors root into a sorted list of installed editors, then
 * chooses one or records why none fits. The listing is passed on as an expected, so a failure to
 * read the root becomes a selection of its own, and unusable_reason_text writes such a reason as
 * text. parse_unity_version decides what counts as a version name both for the listing and for the
 * search along a path. No state is kept between calls.
 */
#include "provider-host/editor_selection.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <system_error>


namespace qor::host {

namespace fs = std::filesystem;

namespace {

// Reads decimal digits at `pos`; fails on none or on overflow.
bool read_number(std::string_view text, std::size_t& pos, std::uint32_t& out) {
  const char* begin = text.data() + pos;
  const char* end = text.data() + text.size();
  if (begin == end || *begin < '0' || *begin > '9') return false;
  // Stops at the first non-digit: from "2022.3" it reads 2022 and leaves `pos` at the dot.
  // 4294967296 does not fit 32 bits and fails with `pos` unmoved.
  auto [ptr, ec] = std::from_chars(begin, end, out);
  if (ec != std::errc()) return false;
  pos += static_cast<std::size_t>(ptr - begin);
  return true;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

void escape_debug(std::string_view s, std::string& out) {
  // Taken as unsigned so that bytes from 0x80 up, as in UTF-8 text, pass through unchanged; as
  // negative chars they would count as below 0x20 and be escaped.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static constexpr char hex[] = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += hex[c >> 4];
          out += hex[c & 15];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
}

}  // namespace

// Reads left to right and gives up at the first mismatch. "2022.3.22f1c1" yields 2022, 3, 22,
// stream f, build 1, regional 1; "2022.3.22" fails because no stream letter follows. A "c"
// directly after the patch is the stream, one after the build starts the regional number.
std::optional<UnityVersion> parse_unity_version(std::string_view text) {
  UnityVersion v;
  std::size_t pos = 0;
  if (!read_number(text, pos, v.major) || !expect(text, pos, '.') || !read_number(text, pos, v.minor) ||
      !expect(text, pos, '.') || !read_number(text, pos, v.patch)) {
    return std::nullopt;
  }
  if (pos >= text.size() || std::string_view("abfpcx").find(text[pos]) == std::string_view::npos) return std::nullopt;
  v.stream = text[pos++];
  if (!read_number(text, pos, v.build)) return std::nullopt;
  if (pos < text.size()) {
    if (!expect(text, pos, 'c') || !read_number(text, pos, v.regional)) return std::nullopt;
  }
  // Catches text after the regional number, such as the "x" in "2022.3.22f1c1x".
  if (pos != text.size()) return std::nullopt;
  return v;
}

std::expected<std::vector<InstalledEditor>, std::string> list_installed_editors(const std::string& root) {
  std::error_code ec;
  const fs::path dir(root);
  if (!fs::exists(dir, ec)) {
    // A root that is simply absent leaves `ec` clear and gives an empty list; an error here means
    // its existence could not be determined.
    if (ec) return std::unexpected(ec.message());
    return std::vector<InstalledEditor>{};
  }
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  std::vector<std::pair<UnityVersion, InstalledEditor>> found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    auto version = parse_unity_version(name);
    // Has its own error code, so a folder that cannot be examined is skipped without ending the
    // listing.
    std::error_code sub;
    if (!version || !fs::is_directory(it->path() / "Editor", sub)) continue;
    found.push_back({*version, InstalledEditor{name, it->path().string()}});
  }
  // A failed increment also turns the iterator into the end iterator, so only `ec` tells a broken
  // listing from a finished one. The editors found so far are then dropped.
  if (ec) return std::unexpected(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  // Compares the parsed numbers, not the names: 2022.3.9f1 comes before 2022.3.22f1, which sorting
  // as text would reverse.
  std::ranges::stable_sort(found, {}, &std::pair<UnityVersion, InstalledEditor>::first);
  std::vector<InstalledEditor> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

EditorSelection select_production_editor(const std::optional<std::string>& configured,
                                         const std::expected<std::vector<InstalledEditor>, std::string>& listing) {
  // Must come first: a configured path wins even when the listing failed, and it is taken as given
  // without a look at the disk.
  if (configured) return {EditorSelection::Configured{*configured}};
  if (!listing) return {EditorSelection::DetectionFailed{listing.error()}};
  if (listing->empty()) return {EditorSelection::NotDetected{}};
  for (const auto& e : *listing) {
    // Compares the whole folder name, so a regional build such as "2022.3.22f1c1" does not match
    // the target.
    if (e.version == PRODUCTION_EDITOR_VERSION) return {EditorSelection::Detected{e.version, e.folder}};
  }
  EditorSelection::NoProductionTarget none;
  for (const auto& e : *listing) none.observed_versions.push_back(e.version);
  return {std::move(none)};
}

// Configured and Detected match none of the branches and leave the text empty.
std::string unusable_reason_text(const EditorSelection& selection) {
  std::string out;
  if (std::holds_alternative<EditorSelection::NotDetected>(selection.value)) {
    out = "NotDetected";
  } else if (const auto* n = std::get_if<EditorSelection::NoProductionTarget>(&selection.value)) {
    out = "NoProductionTarget { observed_versions: [";
    for (std::size_t i = 0; i < n->observed_versions.size(); ++i) {
      if (i) out += ", ";
      out += '"';
      escape_debug(n->observed_versions[i], out);
      out += '"';
    }
    out += "] }";
  } else if (const auto* f = std::get_if<EditorSelection::DetectionFailed>(&selection.value)) {
    out = "DetectionFailed { reason: \"";
    escape_debug(f->reason, out);
    out += "\" }";
  }
  return out;
}

std::optional<std::string> find_unity_version_in_path(std::string_view path) {
  fs::path p{std::string(path)};
  while (!p.empty()) {
    const std::string name = p.filename().string();
    if (parse_unity_version(name)) return name;
    fs::path parent = p.parent_path();
    // The parent of a root path is that path itself, so without this check the loop would never
    // end. A relative path ends by becoming empty instead.
    if (parent == p) break;
    p = std::move(parent);
  }
  return std::nullopt;
}

}  // namespace qor::host
