/*
 * Estimates how deep elements nest in one forward pass over the raw bytes, notes the ranges of the
 * tags beyond the limit, and copies the text around them. No tree is built and end tags are not
 * paired by name; two counters do the work. `open` counts start tags that were kept, `dropped`
 * those removed and not yet closed.
 */
#include "support/html/nesting_guard.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace qor::support::html {
namespace {

bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool one_of(std::string_view name, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Elements that never stay open: void elements, and those whose end tag the
// parser supplies itself (their siblings close them).
bool never_nests(std::string_view n) {
  return one_of(n, {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta",
                    "param", "source", "track", "wbr", "keygen", "basefont", "bgsound", "frame",
                    "li", "p", "dt", "dd", "option", "optgroup", "tr", "td", "th", "tbody",
                    "thead", "tfoot", "rb", "rt", "rtc", "rp", "colgroup", "caption", "html",
                    "head", "body"});
}

bool raw_text(std::string_view n) {
  return one_of(n, {"script", "style", "textarea", "title", "xmp", "iframe", "noembed",
                    "noframes", "noscript"});
}

// Position of the first case-insensitive occurrence of `needle` at or after
// `from`, or npos.
std::size_t find_ci(std::string_view s, std::string_view needle, std::size_t from) {
  auto it = std::search(s.begin() + static_cast<std::ptrdiff_t>(std::min(from, s.size())), s.end(),
                        needle.begin(), needle.end(),
                        [](char a, char b) { return lower(a) == lower(b); });
  return it == s.end() ? std::string_view::npos : static_cast<std::size_t>(it - s.begin());
}

}  // namespace

std::optional<std::string> flatten_deep_nesting(std::string_view s, std::size_t max_open) {
  const std::size_t n = s.size();
  std::vector<std::pair<std::size_t, std::size_t>> removed;  // [begin, end) of dropped tags
  std::size_t open = 0, dropped = 0, i = 0;
  std::size_t foreign = 0;  // open svg/math elements: only there does "/>" close a tag
  std::string name;
  while (i < n) {
    std::size_t lt = s.find('<', i);
    // A '<' as the last byte cannot start a tag, and stopping here keeps s[lt + 1] in range.
    if (lt == std::string_view::npos || lt + 1 >= n) break;
    char c = s[lt + 1];
    if (s.substr(lt, 4) == "<!--") {
      std::size_t end = s.find("-->", lt + 4);
      // An unclosed comment takes the rest of the text, so tags inside it are not counted.
      i = end == std::string_view::npos ? n : end + 3;
      continue;
    }
    if (c == '!' || c == '?') {
      std::size_t end = s.find('>', lt + 2);
      i = end == std::string_view::npos ? n : end + 1;
      continue;
    }
    const bool end_tag = c == '/';
    std::size_t p = lt + (end_tag ? 2 : 1);
    if (p >= n || !alpha(s[p])) {
      // A '<' with no letter after it is plain text, as in "a < b". Moving on by one byte lets a
      // '<' right behind it still be found.
      i = lt + 1;
      continue;
    }
    name.clear();
    while (p < n && !space(s[p]) && s[p] != '/' && s[p] != '>') name += lower(s[p++]);
    // Skip attributes; quoted values may hold '>'.
    char quote = 0;
    bool self_closing = false;
    while (p < n) {
      char d = s[p];
      if (quote) {
        if (d == quote) quote = 0;
      } else if (d == '"' || d == '\'') {
        quote = d;
      } else if (d == '>') {
        break;
      }
      // Rewritten for each byte, so it ends up true only when an unquoted '/' stands directly
      // before '>'.
      self_closing = !quote && d == '/';
      ++p;
    }
    const std::size_t tag_end = p < n ? p + 1 : n;
    i = tag_end;
    if (end_tag) {
      // Their start tags were not counted, so counting the end tags would close some other
      // element.
      if (never_nests(name) || raw_text(name)) continue;
      if ((name == "svg" || name == "math") && foreign > 0) --foreign;
      // The innermost elements close first, so dropped tags use up end tags before kept ones do.
      // With a limit of 2, three nested divs drop the third start tag; the first "</div>" is
      // removed with it, and the other two bring `open` from 2 to 0.
      if (dropped > 0) {
        --dropped;
        removed.emplace_back(lt, tag_end);
      } else if (open > 0) {
        --open;
      }
      continue;
    }
    if (name == "plaintext") break;  // the rest of the page is text
    if (raw_text(name)) {
      std::size_t close = find_ci(s, "</" + name, tag_end);
      // Resumes at the end tag, not behind it; the next round reads it as an end tag and skips it.
      i = close == std::string_view::npos ? n : close;
      continue;
    }
    if (never_nests(name) || (self_closing && foreign > 0)) continue;
    // Counted before the limit is checked, so a dropped svg or math still balances with its end
    // tag, which lowers `foreign` whether or not it is removed.
    if (name == "svg" || name == "math") foreign += !self_closing;
    if (self_closing && (name == "svg" || name == "math")) continue;
    if (open >= max_open) {
      ++dropped;
      removed.emplace_back(lt, tag_end);
    } else {
      ++open;
    }
  }
  if (removed.empty()) return std::nullopt;
  std::string out;
  out.reserve(n);
  std::size_t at = 0;
  // The ranges are ascending and do not overlap because the scan moves only forward; b - at relies
  // on that.
  for (auto [b, e] : removed) {
    out.append(s.substr(at, b - at));
    at = e;
  }
  out.append(s.substr(at));
  return out;
}

}  // namespace qor::support::html
