/*
 * Finds property lines in a material text by byte offsets, so a value can be swapped without
 * reformatting anything around it. split_mat_lines cuts the text and match_property locates the
 * value; both the reader and the replacer are built on this pair, so they agree on what counts as
 * a property line. The write and verify walks take each entry through resolve_material_file and
 * read_material_bytes, then compare limits with is_same_limit. Writing compares the file's old
 * text byte for byte, while verifying accepts a different spelling of the same number.
 */
#include "orchestrator/wyk_production/lighting_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>
#include <system_error>

#include "orchestrator/io_error.h"
#include "orchestrator/wyk_production/errors.h"
#include "orchestrator/wyk_production/service.h"
#include "support/fs/beneath_root.h"
#include "support/fs/untrusted_file.h"
#include "support/utf8.h"

namespace qor::orchestrator {

namespace {

bool is_mat_blank(char c) { return c == ' ' || c == '\t'; }

// One line of a material text: where its content starts and ends (a final
// CR excluded) and whether a CR followed the content.
struct MatLine {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool has_cr = false;
};

// Returns at least one line, even for empty input, and a text ending in LF yields a last empty
// line. Joining the lines with LF therefore gives back the same bytes, which replace_mat_property
// relies on. "a\r\nb" becomes {0, 1, true} and {3, 4, false}.
std::vector<MatLine> split_mat_lines(std::string_view bytes) {
  std::vector<MatLine> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t lf = bytes.find('\n', start);
    const std::size_t stop = lf == std::string_view::npos ? bytes.size() : lf;
    MatLine line{start, stop, false};
    // The stop > start test keeps an empty line from looking at the byte before its own start. One
    // CR at most is taken off; a second one stays in the content.
    if (stop > start && bytes[stop - 1] == '\r') {
      line.end = stop - 1;
      line.has_cr = true;
    }
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return lines;
}

// Where the property value of `key` lies in `content`: [value_begin,
// value_end) inside the content, or none when the line is no property line
// of the key. `value_begin` follows the blanks after the pattern.
struct PropertyValue {
  std::size_t value_begin = 0;
  std::size_t value_end = 0;
};

// The offsets count from the start of `content`, not of the file, so callers must cut from the
// same view. With key "K" and content " - K:  2 ", i is 1, the pattern ends at 5, b moves on to 7
// and e falls back from 9 to 8, giving {7, 8}.
std::optional<PropertyValue> match_property(std::string_view content, std::string_view key) {
  std::size_t i = 0;
  while (i < content.size() && is_mat_blank(content[i])) ++i;
  const std::string needle = fmt::format("- {}:", key);
  // The colon belongs to the pattern, so a longer key that starts with the same letters does not
  // match. Exactly one space is accepted between the dash and the key.
  if (content.substr(i).substr(0, needle.size()) != needle) return std::nullopt;
  std::size_t b = i + needle.size();
  while (b < content.size() && is_mat_blank(content[b])) ++b;
  // When only blanks follow the colon, b has already reached the end, so the range is empty and
  // the value is an empty text rather than none.
  std::size_t e = content.size();
  while (e > b && is_mat_blank(content[e - 1])) --e;
  return PropertyValue{b, e};
}


bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Folds A to Z by hand, so the result does not depend on the process locale and bytes above 0x7F
// must match exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A limit text as a double by the grammar of is_same_limit, or none.
std::optional<double> parse_limit(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  // The sign is taken off here because std::from_chars does not accept a leading plus. Only one is
  // removed: "+-1" leaves "-1", where the digit scan finds nothing and the text is refused.
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (equals_ignoring_ascii_case(body, "inf") || equals_ignoring_ascii_case(body, "infinity")) {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  // The sign of a NaN is dropped, which changes nothing for is_same_limit since a NaN equals no
  // value.
  if (equals_ignoring_ascii_case(body, "nan")) return std::nan("");
  // The grammar is checked by hand before converting. digit_count covers both sides of the point,
  // so "5." and ".5" pass while a lone "." does not.
  std::size_t i = 0;
  std::size_t digit_count = 0;
  while (i < body.size() && is_ascii_digit(body[i])) ++i, ++digit_count;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_ascii_digit(body[i])) ++i, ++digit_count;
  }
  if (digit_count == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && is_ascii_digit(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  // Leftover bytes refuse the whole text: "0x10" stops at i = 1 of 4, and "1 " fails on its blank.
  if (i != body.size()) return std::nullopt;
  double value = 0;
  const auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: strtod gives the infinity or
    // zero a decimal reader rounds to.
    const std::string copy(body);
    // strtod needs a terminated string, hence the copy. "1e999" becomes HUGE_VAL here and so
    // equals "inf".
    value = std::strtod(copy.c_str(), nullptr);
  } else if (ec != std::errc() || ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  // Negating after the conversion turns "-0" into negative zero, which still compares equal to 0.
  return negative ? -value : value;
}

std::unexpected<AppErrorV1> material_error(std::string_view reason, std::string_view material, int error_number) {
  return std::unexpected(production_error(reason, fmt::format("{}: {}", material, os_error_text(error_number))));
}

std::unexpected<AppErrorV1> material_outside_error(std::string_view material) {
  return std::unexpected(
      production_error("result_invalid", fmt::format("A material path leaves the work project: {}", material)));
}

}  // namespace

// Scans to the end even after a match, because a second property line makes the answer none,
// whether or not both hold the same text.
std::optional<std::string> read_lighting_value(std::string_view bytes, std::string_view key) {
  std::optional<std::string> found;
  int count = 0;
  for (const MatLine& line : split_mat_lines(bytes)) {
    const std::string_view content = bytes.substr(line.begin, line.end - line.begin);
    const auto value = match_property(content, key);
    if (!value) continue;
    if (++count > 1) return std::nullopt;
    // Only the value is converted, not the whole file. A value with invalid UTF-8 comes back
    // altered, so it no longer equals the raw bytes that replace_mat_property compares.
    found = support::to_utf8_lossy(content.substr(value->value_begin, value->value_end - value->value_begin));
  }
  return found;
}

// A plain substring search: the marker counts wherever it stands, not just on a property line.
bool is_liltoon_material(std::string_view bytes) { return bytes.find(LILTOON_MARKER) != std::string_view::npos; }

bool is_valid_material_path(std::string_view path) {
  // The size test must come first, since path.size() - 4 below would wrap around for a shorter
  // text. With every check applied the shortest accepted path is "Assets/.mat", 11 bytes.
  if (path.size() < 7 || path.size() > 4096) return false;
  if (!path.starts_with("Assets/")) return false;
  if (!equals_ignoring_ascii_case(path.substr(path.size() - 4), ".mat")) return false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    if (c < 0x20 || c == 0x7F) return false;
    if (std::string_view("<>\"*:?\\|").find(static_cast<char>(c)) != std::string_view::npos) return false;
    // U+0080..U+009F are written as C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < path.size()) {
      // Looks at the byte after C2 to tell control characters from ordinary ones: C2 85 is
      // refused, while C2 A0 passes because A0 lies above 9F.
      const auto next = static_cast<unsigned char>(path[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view segment =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    // segment.back() needs a non-empty segment, which the line above has just ensured.
    if (segment.back() == '.' || segment.back() == ' ') return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

bool is_same_limit(std::string_view a, std::string_view b) {
  const auto x = parse_limit(a);
  const auto y = parse_limit(b);
  if (x && y) return *x == *y;  // NaN compares unequal to everything
  // Reached when at least one text is no number. If just one of them parses, the bytes must differ
  // and the result is false.
  return a == b;
}

std::expected<support::BeneathDir, AppErrorV1> open_material_project(const support::RootName& data_folder,
                                                                     std::string_view project_root) {
  auto project = open_work_project(data_folder, project_root);
  // Every failure to open becomes the one reason project_missing; only the OS text tells the
  // causes apart.
  if (!project) return std::unexpected(production_error("project_missing", os_error_text(project.error().error_number)));
  return std::move(*project);
}

std::expected<std::string, AppErrorV1> resolve_material_file(const support::BeneathDir& project,
                                                             std::string_view material) {
  // The names of the text alone: nothing absolute, no "..", not the root.
  const std::filesystem::path named{std::string(material)};
  const auto relative = project.below(project.path() / named);
  // The is_absolute test is needed because joining an absolute path with operator/ discards the
  // left side. An absolute name that happens to lie inside the project would otherwise pass as a
  // relative one.
  if (named.is_absolute() || !relative || relative->empty()) return material_outside_error(material);
  auto entry = project.status(*relative);
  if (!entry) return material_error("material_unreadable", material, entry.error().error_number);
  if (!entry->has_value()) return material_error("material_unreadable", material, ENOENT);
  // A link at the file itself shows up as an entry in the status, so it is turned into ELOOP here
  // to give the same text as a link on the way.
  if (S_ISLNK((*entry)->st_mode)) return material_error("material_unreadable", material, ELOOP);
  return std::move(*relative);
}

// Opens the name anew instead of relying on an earlier status, so a file changed since
// resolve_material_file is judged as it is now. `relative` is what gets opened; `material` serves
// only the error text.
std::expected<std::string, AppErrorV1> read_material_bytes(const support::BeneathDir& project,
                                                           std::string_view relative, std::string_view material) {
  auto fd = project.open_for_reading(relative);
  if (!fd) return material_error("material_unreadable", material, fd.error().error_number);
  auto bytes = support::read_descriptor(fd->get(), MAX_MATERIAL_FILE_BYTES);
  if (!bytes) return material_error("material_unreadable", material, bytes.error());
  return std::move(*bytes);
}

std::expected<std::string, AppErrorV1> replace_mat_property(std::string_view bytes, std::string_view key,
                                                            std::string_view expected_value,
                                                            std::string_view new_value) {
  std::string out;
  out.reserve(bytes.size() + new_value.size());
  std::size_t count = 0;
  bool first = true;
  for (const MatLine& line : split_mat_lines(bytes)) {
    // LF goes before each line but the first, so a text without a final LF does not gain one.
    if (!first) out.push_back('\n');
    first = false;
    const std::string_view content = bytes.substr(line.begin, line.end - line.begin);
    const auto value = match_property(content, key);
    if (!value) {
      out.append(bytes.substr(line.begin, (line.has_cr ? line.end + 1 : line.end) - line.begin));
      continue;
    }
    // This comparison runs before the count is judged: with lines holding "1" and "3" and "1"
    // expected, the answer is material_changed, not material_invalid. It compares bytes, so "1.0"
    // does not stand for "1".
    if (content.substr(value->value_begin, value->value_end - value->value_begin) != expected_value) {
      return std::unexpected(production_error(
          "material_changed", fmt::format("The {} value changed since the review. Plan the lighting again.", key)));
    }
    out.append(content.substr(0, value->value_begin));
    out.append(new_value);
    out.append(content.substr(value->value_end));
    if (line.has_cr) out.push_back('\r');
    ++count;
  }
  if (count != 1) {
    return std::unexpected(production_error(
        "material_invalid", fmt::format("A material must carry exactly one {} line; found {}.", key, count)));
  }
  return out;
}

std::expected<void, AppErrorV1> write_lighting_limits(const support::BeneathDir& project,
                                                      const std::vector<LightingEntry>& entries) {
  for (const LightingEntry& entry : entries) {
    auto relative = resolve_material_file(project, entry.material);
    if (!relative) return std::unexpected(relative.error());
    auto bytes = read_material_bytes(project, *relative, entry.material);
    if (!bytes) return std::unexpected(bytes.error());
    // The original bytes are kept beside the working copy so that the two can be compared before
    // writing.
    std::string changed = *bytes;
    // A limit equal in number is left alone, so "1.0" is not respelled as "1".
    if (!is_same_limit(entry.current.min, entry.proposed.min)) {
      auto next = replace_mat_property(changed, LIGHT_MIN_KEY, entry.current.min, entry.proposed.min);
      if (!next) return std::unexpected(next.error());
      changed = std::move(*next);
    }
    // Works on the text that already carries the new minimum, so both limits reach the disk in one
    // write. If this step fails, the file has not been touched.
    if (!is_same_limit(entry.current.max, entry.proposed.max)) {
      auto next = replace_mat_property(changed, LIGHT_MAX_KEY, entry.current.max, entry.proposed.max);
      if (!next) return std::unexpected(next.error());
      changed = std::move(*next);
    }
    if (changed == *bytes) continue;
    if (auto written = project.write_file(*relative, changed); !written)
      return material_error("material_unwritable", entry.material, written.error().error_number);
  }
  return {};
}

// Reads each file from disk again instead of trusting what was written, and stops at the first
// entry that fails.
std::expected<void, AppErrorV1> verify_lighting_limits(const support::BeneathDir& project,
                                                       const std::vector<LightingEntry>& entries) {
  for (const LightingEntry& entry : entries) {
    auto relative = resolve_material_file(project, entry.material);
    if (!relative) return std::unexpected(relative.error());
    auto bytes = read_material_bytes(project, *relative, entry.material);
    if (!bytes) return std::unexpected(bytes.error());
    const auto min = read_mat_property(*bytes, LIGHT_MIN_KEY);
    const auto max = read_mat_property(*bytes, LIGHT_MAX_KEY);
    // A missing or repeated property line reads as none and counts as unverified, just like a
    // wrong number.
    if (!min || !is_same_limit(*min, entry.proposed.min) || !max || !is_same_limit(*max, entry.proposed.max)) {
      return std::unexpected(production_error(
          "lighting_unverified", fmt::format("{} does not hold the reviewed lighting limits.", entry.material)));
    }
  }
  return {};
}

}  // namespace qor::orchestrator
