#pragma once
// An HTML document parsed with the HTML standard's tree construction and
// error recovery (gumbo), plus small read-only accessors on its nodes.
//
// Parsing never fails: any text gives a document. Nodes are owned by the
// Document and stay valid as long as it lives.

#include <gumbo.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qor::support::html {

// A node of a parsed document; null stands for "no node".
using Node = const GumboNode*;

class Document {
 public:
  // Parses `html` (UTF-8; invalid bytes are read as U+FFFD by the tokenizer).
  static Document parse(std::string_view html);

  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept = default;

  // The document node: the scope that makes every element a candidate.
  Node document() const { return output_->document; }
  // True when the page put the parser in quirks mode (e.g. no doctype).
  bool quirks() const;

 private:
  struct Free { void operator()(GumboOutput* o) const; };
  Document() = default;
  // Parsed bytes, on the heap so gumbo's original-text pointers stay valid
  // when the Document moves.
  std::unique_ptr<std::string> source_;
  std::unique_ptr<GumboOutput, Free> output_;  // never null after parse()
};

// True for element nodes (template elements included).
bool is_element(Node n);
// Lowercase tag name of an element ("" for other nodes); unknown tags keep
// their source spelling, lowercased.
std::string tag_name(Node n);
// The value of attribute `name` (lowercase) as the parser gives it
// (character references decoded); absent when the element lacks it or `n`
// is no element. The view lives as long as the document.
std::optional<std::string_view> attribute(Node n, std::string_view name);
// True when the element's class attribute holds `name` as one of its
// whitespace-separated words, compared byte for byte, or ASCII
// case-insensitively when `ascii_case_insensitive` (quirks mode) is set.
bool has_class(Node n, std::string_view name, bool ascii_case_insensitive = false);
// Parent node, or null at the document node.
Node parent(Node n);

}  // namespace qor::support::html
