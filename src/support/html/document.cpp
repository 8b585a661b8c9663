/*
 * Turns HTML text into a gumbo tree owned by a Document and answers read-only questions about its
 * nodes. Parsing sends the text through the nesting guard, keeps the result on the heap and lets
 * gumbo read that stored copy. The free functions take a null node and treat it as no element;
 * has_class gets its text through attribute, which relies on is_element.
 */
#include "support/html/document.h"

#include <cctype>

#include "support/html/nesting_guard.h"

namespace qor::support::html {

// The default options fit here although parse() passes a changed copy: only max_errors differs, so
// the allocation functions are the same.
void Document::Free::operator()(GumboOutput* o) const {
  if (o) gumbo_destroy_output(&kGumboDefaultOptions, o);
}

Document Document::parse(std::string_view html) {
  Document d;
  // Pathologically deep markup is flattened first: tree construction is
  // quadratic in the nesting depth.
  if (auto flat = flatten_deep_nesting(html)) d.source_ = std::make_unique<std::string>(std::move(*flat));
  else d.source_ = std::make_unique<std::string>(html);
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;  // error records are never read; a broken 5 MB page would pile them up
  // Gumbo has to read source_, not `html`: the tree points back into the bytes it was given, and
  // the caller's buffer may be gone once parse() returns.
  d.output_.reset(gumbo_parse_with_options(&options, d.source_->data(), d.source_->size()));
  return d;
}

bool Document::quirks() const {
  return output_->document->v.document.doc_type_quirks_mode == GUMBO_DOCTYPE_QUIRKS;
}

bool is_element(Node n) {
  return n && (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE);
}

std::string tag_name(Node n) {
  if (!is_element(n)) return {};
  const GumboElement& e = n->v.element;
  std::string name;
  if (e.tag != GUMBO_TAG_UNKNOWN) {
    name = gumbo_normalized_tagname(e.tag);
  } else {
    // A copy, because the next call narrows the piece from the whole tag to its name; the node
    // keeps its own piece.
    GumboStringPiece piece = e.original_tag;
    gumbo_tag_from_original_text(&piece);
    name.assign(piece.data ? piece.data : "", piece.length);
  }
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

std::optional<std::string_view> attribute(Node n, std::string_view name) {
  if (!is_element(n)) return std::nullopt;
  const GumboVector& attrs = n->v.element.attributes;
  for (unsigned i = 0; i < attrs.length; ++i) {
    auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
    if (name == a->name) return std::string_view(a->value);
  }
  return std::nullopt;
}

namespace {

bool same_word(std::string_view a, std::string_view b, bool ascii_case_insensitive) {
  if (!ascii_case_insensitive) return a == b;
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

}  // namespace

bool has_class(Node n, std::string_view name, bool ascii_case_insensitive) {
  auto cls = attribute(n, "class");
  if (!cls || name.empty()) return false;
  std::string_view s = *cls;
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && ws(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !ws(s[j])) ++j;
    // Trailing white space leaves an empty last word, which j > i rejects: for "a " the second
    // round has i = j = 2.
    if (j > i && same_word(s.substr(i, j - i), name, ascii_case_insensitive)) return true;
    i = j;
  }
  return false;
}

Node parent(Node n) { return n ? n->parent : nullptr; }

}  // namespace qor::support::html
