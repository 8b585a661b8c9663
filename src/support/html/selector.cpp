/*
 * Compiles selector text into nested structs by recursive descent and evaluates them against
 * parsed nodes. The parser goes from list to complex to compound, moving one offset forward
 * through the text, and ":not(" leads back to the list level. Matching follows the same shape: one
 * complex of a list suffices, while a compound needs all its tests to hold. Syntax errors travel
 * upward as std::expected values carrying the offset. The select functions walk the tree and ask
 * the compiled selector about the elements they meet.
 */
#include "support/html/selector.h"

#include "support/utf8.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <optional>
#include <cstdio>
#include <cstdlib>

namespace qor::support::html {

namespace {

struct AttrTest {
  enum class Op { exists, equals, includes, contains, prefix, suffix };
  std::string name;
  Op op = Op::exists;
  std::string value;
  // Set when the attribute is one whose values HTML compares ASCII
  // case-insensitively: `value` lowercased, for HTML elements.
  std::optional<std::string> folded_value;
};

struct Complex;
using List = std::vector<Complex>;

// Tests that must all hold for one element. "div.a" gives any_type false, the div tag and one
// class; ".a" and "*.a" both leave any_type true.
struct Compound {
  bool any_type = true;
  GumboTag tag = GUMBO_TAG_UNKNOWN;
  std::string type_name;  // lowercase; compared when tag is unknown
  std::vector<std::string> ids;
  std::vector<std::string> classes;
  std::vector<AttrTest> attrs;
  // Complex is still incomplete here and itself contains Compounds, so the nested lists are held
  // by pointer; copies of a Compound share them.
  std::vector<std::shared_ptr<const List>> nots;
};

struct Complex {
  // Holds at least one compound once parsed; complex_matches calls back() without checking.
  std::vector<Compound> parts;  // left to right, joined by descendant combinators
};

bool ascii_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
// Bytes from 0x80 up count as name characters, so UTF-8 names pass through byte by byte without
// being decoded.
bool ident_char(char c) {
  auto u = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_' || u >= 0x80;
}
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = lower_ascii(ch);
  return out;
}

bool ascii_case_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  return true;
}

// The attributes whose values selectors compare ASCII case-insensitively on
// HTML elements, as the HTML standard lists them (sorted for the search).
constexpr std::string_view kCaseInsensitiveValueAttributes[] = {
    "accept",   "accept-charset", "align",    "alink",    "axis",     "bgcolor",   "charset",
    "checked",  "clear",          "codetype", "color",    "compact",  "declare",   "defer",
    "dir",      "direction",      "disabled", "enctype",  "face",     "frame",     "hreflang",
    "http-equiv", "lang",         "language", "link",     "media",    "method",    "multiple",
    "nohref",   "noresize",       "noshade",  "nowrap",   "readonly", "rel",       "rev",
    "rules",    "scope",          "scrolling", "selected", "shape",   "target",    "text",
    "type",     "valign",         "valuetype", "vlink",
};

// The binary search below needs this order; a name added in the wrong place stops the build.
static_assert(std::ranges::is_sorted(kCaseInsensitiveValueAttributes));

bool value_case_insensitive(std::string_view name) {
  return std::binary_search(std::begin(kCaseInsensitiveValueAttributes),
                            std::end(kCaseInsensitiveValueAttributes), name);
}

// CSS escapes: NUL, surrogates and values past U+10FFFF read as U+FFFD.
void append_escaped_code_point(std::string& out, unsigned long cp) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  support::append_utf8(out, static_cast<char32_t>(cp));
}

// Reads one selector text through a view, so the text must outlive the parser. Errors copy it into
// their message and can be kept longer.
class Parser {
 public:
  explicit Parser(std::string_view t) : t_(t) {}

  std::expected<List, SelectorError> parse_all() {
    auto list = parse_list();
    if (!list) return list;
    skip_ws();
    // The lower levels stop at a ')' without consuming it, so a stray one, as in "a)", is reported
    // here.
    if (p_ != t_.size()) return error("unexpected character");
    return list;
  }

 private:
  std::unexpected<SelectorError> error(std::string_view what) const {
    return std::unexpected(SelectorError{std::string(what) + " at offset " + std::to_string(p_) +
                                         " in '" + std::string(t_) + "'"});
  }
  bool at_end() const { return p_ >= t_.size(); }
  // NUL at the end equals none of the syntax characters, so callers can compare the result without
  // a bounds check of their own.
  char peek() const { return at_end() ? '\0' : t_[p_]; }
  void skip_ws() {
    while (!at_end() && ascii_ws(t_[p_])) ++p_;
  }

  std::expected<List, SelectorError> parse_list() {
    List list;
    for (;;) {
      skip_ws();
      auto c = parse_complex();
      if (!c) return std::unexpected(c.error());
      list.push_back(std::move(*c));
      skip_ws();
      if (peek() != ',') return list;
      // A comma demands another selector: after "a," the next parse_complex finds an empty
      // compound and fails.
      ++p_;
    }
  }

  std::expected<Complex, SelectorError> parse_complex() {
    Complex c;
    for (;;) {
      auto comp = parse_compound();
      if (!comp) return std::unexpected(comp.error());
      c.parts.push_back(std::move(*comp));
      // Remembers whether white space follows the compound, since that is the descendant
      // combinator. In "a b" the offset moves and the loop reads on; in "a*" it does not, which is
      // an error.
      std::size_t before = p_;
      skip_ws();
      char n = peek();
      // Checked before the combinators, so white space at the end of a selector, as in "a , b",
      // does not ask for a further compound.
      if (at_end() || n == ',' || n == ')') return c;
      if (n == '>' || n == '+' || n == '~') return error("unsupported combinator");
      if (p_ == before) return error("unexpected character");
    }
  }

  std::expected<std::string, SelectorError> parse_ident() {
    std::string out;
    while (!at_end()) {
      char c = t_[p_];
      if (c == '\\') {
        ++p_;
        if (at_end()) return error("bad escape");
        unsigned long cp = 0;
        int digits = 0;
        // At most six hex digits, so cp stays within 0xFFFFFF and cannot overflow. One white space
        // character after them ends the escape and is swallowed: "\31 3" reads 0x31, drops the
        // space, and gives "13".
        while (!at_end() && digits < 6 && std::isxdigit(static_cast<unsigned char>(t_[p_]))) {
          char h = lower_ascii(t_[p_]);
          // lower_ascii leaves only a to f above '9', so 'B' becomes 'b' and then 11.
          cp = cp * 16 + static_cast<unsigned long>(h <= '9' ? h - '0' : h - 'a' + 10);
          ++p_;
          ++digits;
        }
        if (digits) {
          if (!at_end() && ascii_ws(t_[p_])) ++p_;
          append_escaped_code_point(out, cp);
        } else {
          // Without hex digits the next byte stands for itself, so "\:" puts a colon in the name.
          // For a multi-byte character, the remaining bytes come in through ident_char.
          out += t_[p_++];
        }
      } else if (ident_char(c)) {
        out += c;
        ++p_;
      } else {
        break;
      }
    }
    if (out.empty()) return error("expected a name");
    return out;
  }

  std::expected<std::string, SelectorError> parse_value() {
    char q = peek();
    if (q != '\'' && q != '"') return parse_ident();
    ++p_;
    std::string out;
    while (!at_end() && t_[p_] != q) {
      if (t_[p_] == '\\' && p_ + 1 < t_.size()) ++p_;
      out += t_[p_++];
    }
    if (at_end()) return error("unterminated string");
    ++p_;
    return out;
  }

  std::expected<Compound, SelectorError> parse_compound() {
    Compound c;
    // Tells an empty compound from one that read something: "*" alone adds no test to `c` but is
    // still valid.
    bool any = false;
    if (peek() == '*') {
      ++p_;
      any = true;
    } else if (ident_char(peek()) || peek() == '\\') {
      auto name = parse_ident();
      if (!name) return std::unexpected(name.error());
      for (char& ch : *name) ch = lower_ascii(ch);
      c.any_type = false;
      c.type_name = *name;
      // Gives GUMBO_TAG_UNKNOWN for a name gumbo does not know, such as a custom element;
      // type_matches then falls back to type_name.
      c.tag = gumbo_tag_enum(name->c_str());
      any = true;
    }
    for (;;) {
      char n = peek();
      if (n == '#' || n == '.') {
        ++p_;
        auto name = parse_ident();
        if (!name) return std::unexpected(name.error());
        (n == '#' ? c.ids : c.classes).push_back(std::move(*name));
      } else if (n == '[') {
        ++p_;
        skip_ws();
        auto name = parse_ident();
        if (!name) return std::unexpected(name.error());
        AttrTest a;
        for (char& ch : *name) ch = lower_ascii(ch);
        a.name = std::move(*name);
        skip_ws();
        char op = peek();
        // For "[a]" the operator stays `exists` and the value empty.
        if (op != ']') {
          if (op == '=') {
            a.op = AttrTest::Op::equals;
            ++p_;
          } else if ((op == '~' || op == '*' || op == '^' || op == '$') && p_ + 1 < t_.size() &&
                     t_[p_ + 1] == '=') {
            a.op = op == '~'   ? AttrTest::Op::includes
                   : op == '*' ? AttrTest::Op::contains
                   : op == '^' ? AttrTest::Op::prefix
                               : AttrTest::Op::suffix;
            p_ += 2;
          } else {
            return error("unsupported attribute operator");
          }
          skip_ws();
          auto v = parse_value();
          if (!v) return std::unexpected(v.error());
          a.value = std::move(*v);
          // Folded once at compile time, so a match only has to fold the page's value.
          if (value_case_insensitive(a.name)) a.folded_value = ascii_lowercase(a.value);
          skip_ws();
        }
        if (peek() != ']') return error("expected ]");
        ++p_;
        c.attrs.push_back(std::move(a));
      } else if (n == ':') {
        if (t_.substr(p_, 5) != ":not(") return error("unsupported pseudo-class");
        p_ += 5;
        // Parses up to the closing parenthesis and leaves it for the check below. An empty
        // ":not()" fails inside, because a list needs at least one selector.
        auto inner = parse_list();
        if (!inner) return std::unexpected(inner.error());
        skip_ws();
        if (peek() != ')') return error("expected )");
        ++p_;
        c.nots.push_back(std::make_shared<const List>(std::move(*inner)));
      } else {
        break;
      }
      any = true;
    }
    if (!any) return error("expected a selector");
    return c;
  }

  std::string_view t_;
  std::size_t p_ = 0;
};

// Declared ahead because compound_matches calls it for ":not" while it reaches compound_matches
// again through complex_matches.
bool matches_list(const List& list, Node n);

// Reads n->v.element, so `n` must be an element; compound_matches checks that first. Known tags
// compare by number, and names are compared only when both sides are unknown to gumbo.
bool type_matches(const Compound& c, Node n) {
  if (c.any_type) return true;
  if (c.tag != GUMBO_TAG_UNKNOWN) return n->v.element.tag == c.tag;
  return n->v.element.tag == GUMBO_TAG_UNKNOWN && tag_name(n) == c.type_name;
}

bool includes_word(std::string_view s, std::string_view word) {
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && ascii_ws(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !ascii_ws(s[j])) ++j;
    if (j > i && s.substr(i, j - i) == word) return true;
    i = j;
  }
  return false;
}

bool attr_matches(const AttrTest& a, Node n) {
  auto found = attribute(n, a.name);
  // Also turns away nodes that are not elements, before n->v.element is read below.
  if (!found) return false;
  std::optional<std::string_view> v = found;
  std::string_view want = a.value;
  // Declared out here because `v` may become a view of it and must stay valid through the switch.
  std::string folded;
  // Folding applies to HTML elements only; an svg element compares the value exactly. For
  // "[type=Text]" the stored "text" meets a page value "TEXT" folded to "text", and they match.
  if (a.folded_value && a.op != AttrTest::Op::exists && n->v.element.tag_namespace == GUMBO_NAMESPACE_HTML) {
    folded = ascii_lowercase(*found);
    v = folded;
    want = *a.folded_value;
  }
  switch (a.op) {
    case AttrTest::Op::exists: return true;
    case AttrTest::Op::equals: return *v == want;
    // CSS: an empty or spaced word, and an empty substring, match nothing.
    case AttrTest::Op::includes:
      if (want.empty()) return false;
      for (char ch : want)
        if (ascii_ws(ch)) return false;
      return includes_word(*v, want);
    case AttrTest::Op::contains: return !want.empty() && v->find(want) != std::string_view::npos;
    case AttrTest::Op::prefix: return !want.empty() && v->starts_with(want);
    case AttrTest::Op::suffix: return !want.empty() && v->ends_with(want);
  }
  return false;
}

// CSS compares class and id selectors ASCII case-insensitively in documents
// that the parser put in quirks mode, byte for byte otherwise.
bool in_quirks_document(Node n) {
  while (n && n->type != GUMBO_NODE_DOCUMENT) n = n->parent;
  return n && n->v.document.doc_type_quirks_mode == GUMBO_DOCTYPE_QUIRKS;
}

bool compound_matches(const Compound& c, Node n) {
  if (!is_element(n) || !type_matches(c, n)) return false;
  // The document node is found by climbing the parents, so this is done only when an id or class
  // is tested, and once for all of them.
  const bool quirks = (!c.ids.empty() || !c.classes.empty()) && in_quirks_document(n);
  for (const auto& id : c.ids) {
    auto v = attribute(n, "id");
    if (!v || !(quirks ? ascii_case_equal(*v, id) : *v == id)) return false;
  }
  for (const auto& cls : c.classes)
    if (!has_class(n, cls, quirks)) return false;
  for (const auto& a : c.attrs)
    if (!attr_matches(a, n)) return false;
  // One matching entry is enough to reject the element: ":not(.a, .b)" refuses a node that has
  // either class.
  for (const auto& list : c.nots)
    if (matches_list(*list, n)) return false;
  return true;
}

// Descendant combinators only: taking the nearest matching ancestor for each
// compound (right to left) is enough, no backtracking is needed.
bool complex_matches(const Complex& c, Node n) {
  if (!compound_matches(c.parts.back(), n)) return false;
  Node at = n;
  // Visits the parts left of the last one, right to left: three parts give k = 1 and then 0, a
  // single part skips the loop. Stopping at the nearest match loses nothing, because every
  // ancestor above a farther match is also above the nearer one.
  for (std::size_t k = c.parts.size() - 1; k-- > 0;) {
    at = parent(at);
    while (at && !compound_matches(c.parts[k], at)) at = parent(at);
    if (!at) return false;
  }
  return true;
}

bool matches_list(const List& list, Node n) {
  for (const auto& c : list)
    if (complex_matches(c, n)) return true;
  return false;
}

}  // namespace

// Defined here so that the parser's types stay out of the header, which only declares the name.
struct Selector::Impl {
  List list;
};

std::expected<Selector, SelectorError> Selector::compile(std::string_view text) {
  auto list = Parser(text).parse_all();
  if (!list) return std::unexpected(list.error());
  Selector s;
  s.impl_ = std::make_shared<const Impl>(Impl{std::move(*list)});
  return s;
}

// A default-constructed Selector has no impl_ and matches nothing.
bool Selector::matches(Node n) const { return impl_ && matches_list(impl_->list, n); }

Selector static_selector(std::string_view text) {
  auto s = Selector::compile(text);
  if (!s) {
    std::fputs("static selector\n", stderr);
    std::abort();
  }
  return *s;
}

std::vector<Node> select_all(Node scope, const Selector& s) {
  std::vector<Node> out;
  for_each_descendant(scope, [&](Node n) {
    // The walk also reports text and comments, hence the element test. Returning true keeps it
    // going after a match.
    if (is_element(n) && s.matches(n)) out.push_back(n);
    return true;
  });
  return out;
}

Node select_first(Node scope, const Selector& s) {
  Node found = nullptr;
  for_each_descendant(scope, [&](Node n) {
    if (is_element(n) && s.matches(n)) {
      found = n;
      // Ends the walk; since nodes come in document order, this match is the first.
      return false;
    }
    return true;
  });
  return found;
}

}  // namespace qor::support::html
