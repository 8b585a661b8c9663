/*
 * Collects links from description text or a product page and turns them into terms sources with
 * stable ids. Each candidate goes through classify_terms_link(), which reduces recognised file
 * links to their file id and names other links by a hash of their normalised address. Results
 * gather in a map keyed by source id, which removes duplicates and gives the ascending order of
 * the returned lists. The page search feeds one map from both the anchors and the visible text of
 * the description blocks.
 */
#include "acquisition/marketplace/terms_links.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <map>

#include "support/digest.h"
#include "support/html/selector.h"
#include "support/html/text.h"
#include "support/text.h"
#include "support/url/url.h"

namespace qor::acquisition {
namespace {

namespace html = support::html;
using SourceMap = std::map<std::string, TermsSource>;  // byte order of ids

// http(s):// followed by anything but Unicode White_Space, <, >, quotes and
// the backtick. White_Space is spelled out: RE2's \s is ASCII only.
const RE2& url_recognizer() {
  // The single capture group spans the whole address, and that is what FindAndConsume hands back
  // in scan_text().
  static const RE2 re(R"((https?://[^\t\n\v\f\r \x{85}\p{Z}<>"'`]+))");
  return re;
}

constexpr std::array<std::string_view, 11> kTrailing = {
    ".", ",", ";", ")", "]", "}", "\u3002", "\u3001", "\u300d", "\uff09", "\u3011"};

// Starts over after each removal, so a mixed run is peeled off in any order: "x).," loses ",",
// then ".", then ")" and ends as "x". The size test keeps the text from becoming empty.
std::string_view strip_trailing(std::string_view s) {
  for (bool changed = true; changed;) {
    changed = false;
    for (auto t : kTrailing) {
      if (s.size() > t.size() && s.ends_with(t)) {
        s.remove_suffix(t.size());
        changed = true;
        break;
      }
    }
  }
  return s;
}

// The narrow alphabet lets the id be pasted unescaped into the addresses built by
// classify_terms_link().
bool valid_file_id(std::string_view id) {
  if (id.empty() || id.size() > TERMS_MAX_FILE_ID_BYTES) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
  });
}

bool links_one_of(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

// "<a>/<b>/<id>[/<word>]" with the fourth segment one of `words`.
std::optional<std::string> id_segment(const support::url::Url& u, std::string_view a,
                                      std::string_view b,
                                      std::initializer_list<std::string_view> words) {
  const auto& p = u.path;
  if (p.size() != 3 && p.size() != 4) return std::nullopt;
  if (p[0] != a || p[1] != b) return std::nullopt;
  if (p.size() == 4 && !links_one_of(p[3], words)) return std::nullopt;
  // Returned unchecked, possibly empty; the caller applies valid_file_id().
  return p[2];
}

std::optional<std::string> query_id(const support::url::Url& u) {
  if (!u.query) return std::nullopt;
  for (auto& [k, v] : support::url::parse_form_urlencoded(*u.query))
    if (k == "id") return v;
  return std::nullopt;
}

void put(SourceMap& map, TermsSource s) {
  // The key needs its own copy, because the record is moved into the map along with its source_id.
  // A later record replaces an earlier one with the same id.
  std::string id = s.source_id;
  map.insert_or_assign(std::move(id), std::move(s));
}

std::vector<TermsSource> values(SourceMap& map) {
  std::vector<TermsSource> out;
  out.reserve(map.size());
  // Walking the map gives ascending ids. The records are moved out, so the map must not be read
  // afterwards.
  for (auto& [id, s] : map) out.push_back(std::move(s));
  return out;
}

void scan_text(std::string_view text, const TermsHosts& hosts, SourceMap& map) {
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  // Each match advances `input` past itself, which is what ends the loop. Punctuation is stripped
  // from the match only, after it has been consumed.
  while (RE2::FindAndConsume(&input, url_recognizer(), &match)) {
    if (auto s = classify_terms_link(strip_trailing(std::string_view(match.data(), match.size())), hosts))
      put(map, std::move(*s));
  }
}

}  // namespace

const TermsHosts& configured_terms_hosts() {
  static const TermsHosts hosts;
  return hosts;
}

std::optional<TermsSource> classify_terms_link(std::string_view link, const TermsHosts& hosts) {
  if (link.size() > TERMS_MAX_LINK_BYTES) return std::nullopt;
  auto parsed = support::url::parse(support::trim_white_space(link));
  if (!parsed) return std::nullopt;
  support::url::Url& u = *parsed;
  if (u.scheme != "http" && u.scheme != "https") return std::nullopt;
  if (!u.username.empty() || !u.password.empty()) return std::nullopt;
  // Dropped before serialising, so links that differ only in their fragment share one id.
  u.fragment.reset();
  std::string serialized = u.serialize();
  // Checked again because normalising can lengthen a link, for instance by percent-encoding.
  if (serialized.size() > TERMS_MAX_LINK_BYTES) return std::nullopt;
  const std::string& host = u.host;  // already lowercase

  std::optional<std::string> file_id;
  std::string kind;
  // A link that keeps an explicit port is not matched to a known service and ends up as a plain
  // "link".
  if (!u.port) {
    if (host == hosts.file_store && (file_id = id_segment(u, "file", "d", {"view", "edit", "preview"}))) {
      kind = "drive";
    } else if ((host == hosts.file_store && (u.pathname() == "/uc" || u.pathname() == "/open")) ||
               (host == hosts.file_store_download && u.pathname() == "/download")) {
      kind = "drive";
      file_id = query_id(u);
    } else if (host == hosts.documents &&
               (file_id = id_segment(u, "document", "d", {"edit", "preview", "export"}))) {
      kind = "docs";
    }
    // An unusable id does not reject the link; it falls through to the hashed form below.
    if (file_id && !valid_file_id(*file_id)) file_id.reset();
  }

  TermsSource s;
  if (file_id) {
    s.source_kind = kind;
    s.google_file_id = file_id;
    // With id AbC, the paths /file/d/AbC/view and /open?id=AbC on the file store both give
    // "drive:AbC" and the same rebuilt address.
    s.source_id = kind + ":" + *file_id;
    s.source_url = kind == "drive" ? "https://" + hosts.file_store + "/file/d/" + *file_id + "/view"
                                   : "https://" + hosts.documents + "/document/d/" + *file_id + "/edit";
    return s;
  }
  bool vn3 = !u.port && (host == hosts.vn3_site || host == "www." + hosts.vn3_site);
  s.source_kind = vn3 ? "vn3" : "link";
  s.source_url = std::move(serialized);
  // Must follow the move above, since the hash is taken over source_url and `serialized` no longer
  // holds the address.
  s.source_id = s.source_kind + ":" + support::sha256_hex(s.source_url);
  return s;
}

std::vector<TermsSource> find_terms_links_in_text(std::string_view text, const TermsHosts& hosts) {
  SourceMap map;
  scan_text(text, hosts, map);
  return values(map);
}

std::optional<std::vector<TermsSource>> find_terms_links(const html::Document& doc,
                                                         const TermsHosts& hosts) {
  static const auto blocks =
      html::static_selector("#items article .js-market-item-detail-description.description");
  static const auto anchors = html::static_selector("a[href]");
  auto found = html::select_all(doc.document(), blocks);
  // No block at all is reported as absent, unlike a block without links, which gives an empty
  // list.
  if (found.empty()) return std::nullopt;
  SourceMap map;
  for (auto block : found) {
    // The dereference relies on the selector `a[href]`, which matches only anchors that have the
    // attribute.
    for (auto a : html::select_all(block, anchors))
      if (auto s = classify_terms_link(*html::attribute(a, "href"), hosts)) put(map, std::move(*s));
    std::string joined;
    bool first = true;
    for (auto piece : html::text_pieces(block)) {
      // A line feed ends an address in the recognizer, so joining with it keeps text from
      // neighbouring pieces from running into one link.
      if (!first) joined += '\n';
      joined += piece;
      first = false;
    }
    scan_text(joined, hosts, map);
  }
  return values(map);
}

std::optional<std::vector<TermsSource>> find_terms_links(std::string_view html_text,
                                                         const TermsHosts& hosts) {
  // The parsed document is a temporary that lives until the call returns.
  return find_terms_links(html::Document::parse(html_text), hosts);
}

}  // namespace qor::acquisition
