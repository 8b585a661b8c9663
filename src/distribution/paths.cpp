/*
 * Decides whether a release-relative path is acceptable and joins it below a root without passing
 * through a link. The text rule runs first and touches no file system: the path is split at
 * slashes, and each segment is decoded and tested. Only then does the join look at the disk, first
 * at the root and then at the whole joined path, so each refusal has its own error code.
 */
#include "distribution/paths.h"

#include <array>

#include "distribution/file_io.h"

namespace qor::dist {
namespace {

// Decodes one UTF-8 sequence at `i` (advancing it); invalid bytes decode as
// themselves so the checks below still see them.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text counts as one byte. The loop below then never reads
  // past the end, and the caller always advances.
  if (i + len > s.size()) len = 1;
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  // Example: C2 85 gives (0x02 << 6) | 0x05 = 0x85, a C1 control. Testing raw bytes instead would
  // refuse E6 97 A5, a valid character whose middle byte lies in that range.
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

bool is_device_name(std::string_view stem) {
  std::string upper(stem);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  static constexpr std::array<std::string_view, 4> plain = {"CON", "PRN", "AUX", "NUL"};
  for (std::string_view p : plain) {
    if (upper == p) return true;
  }
  // Exactly four characters with a final digit from 1 to 9, so COM, COM0 and LPT10 remain ordinary
  // names.
  if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT"))) {
    return upper[3] >= '1' && upper[3] <= '9';
  }
  return false;
}

bool is_valid_segment(std::string_view seg) {
  if (seg.empty() || seg == "." || seg == "..") return false;
  char32_t last = 0;
  for (std::size_t i = 0; i < seg.size();) {
    const char32_t cp = next_code_point(seg, i);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
    last = cp;
  }
  if (last == U' ' || last == U'.') return false;
  // The stem ends at the first dot: aux.tar.gz is tested as aux and refused, while .con has an
  // empty stem and passes.
  return !is_device_name(seg.substr(0, seg.find('.')));
}

}  // namespace

bool is_valid_release_path(std::string_view text) {
  if (text.empty() || text.size() > kMaxReleasePathBytes) return false;
  // The explicit length 9 is needed because the set begins with NUL; without it the view would end
  // there and be empty.
  if (text.find_first_of(std::string_view("\0\"*:<>?\\|", 9)) != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = text.find('/', start);
    const std::string_view seg = text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!is_valid_segment(seg)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

Result<std::filesystem::path> join_release_path(const support::BeneathDir& tree, const std::filesystem::path& root,
                                                std::string_view relative) {
  if (!is_valid_release_path(relative)) return std::unexpected(Error("unsafe_release_path"));
  auto root_name = support::relative_below(tree.path(), root);
  if (!root_name) return std::unexpected(Error("unsafe_release_path"));
  // An empty relative name means the root is the opened tree itself, so there is no element below
  // it to test.
  if (!root_name->empty() && entry_kind_below(tree, root) == EntryKind::link) {
    return std::unexpected(Error("release_root_is_link"));
  }
  // One look below the opened root: a link at any element on the way, or at
  // the last one, is found as that look meets it; a missing element ends it.
  const std::filesystem::path joined = root / std::string(relative);
  if (entry_kind_below(tree, joined) == EntryKind::link) return std::unexpected(Error("release_path_is_link"));
  return joined;
}

}  // namespace qor::dist
