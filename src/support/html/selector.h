#pragma once
// A small CSS selector engine over parsed documents, with querySelectorAll
// semantics: searching within an element looks at its descendants only (the
// element itself is never a candidate), in document order, while the parts of
// a selector left of a descendant combinator may match any ancestor, also
// ones outside the element searched.
//
// Grammar understood: selector lists ("a, b"), the descendant combinator
// (white space), compounds of a type or "*", "#id", ".class", "[a]",
// "[a='v']", "[a~='v']", "[a*='v']", "[a^='v']", "[a$='v']" (values quoted
// with ' or ", or bare identifiers) and ":not(<selector list>)". Case rules
// are those of HTML and CSS: class and id selectors compare byte for byte,
// but ASCII case-insensitively in quirks-mode documents; attribute values
// compare byte for byte, except the values of the attributes HTML lists as
// case-insensitive (type, rel, lang, method, ...) on HTML elements, which
// compare ASCII case-insensitively; type selectors compare ASCII
// case-insensitively; attribute names are lowercased as the HTML parser
// lowercases them.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/html/document.h"

namespace qor::support::html {

struct SelectorError {
  std::string message;  // what could not be read, and where
};

class Selector {
 public:
  // Compiles a selector text. Fails on syntax this engine does not know
  // (other combinators, pseudo-classes other than :not, namespaces).
  static std::expected<Selector, SelectorError> compile(std::string_view text);

  // True when element `n` matches any selector of the list; ancestors are
  // taken from the whole document.
  bool matches(Node n) const;

  struct Impl;

 private:
  std::shared_ptr<const Impl> impl_;  // immutable once compiled; shared by copies
};

// Compiles a selector text that is fixed in the program. A text that does not
// compile is a programming error: the program stops with "static selector".
Selector static_selector(std::string_view text);

// Every element below `scope` (a document or element node) matching `s`, in
// document order; `scope` itself is never included. Template contents are
// not searched (they are not part of the document tree).
std::vector<Node> select_all(Node scope, const Selector& s);

// The first element below `scope` matching `s` in document order, or null.
Node select_first(Node scope, const Selector& s);

// Calls `f(node)` for every node below `scope` in document order (elements,
// text, comments; template contents skipped). `f` returns false to stop.
template <typename F>
void for_each_descendant(Node scope, F&& f);

}  // namespace qor::support::html

#include "support/html/walk_inl.h"
