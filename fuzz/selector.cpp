// The CSS selector parser and matcher. The first line is the selector, the
// rest a page. Every element found must match the selector it was found
// with, and the first found is select_first's answer.

#include "fuzz_check.h"
#include "fuzz_entry.h"
#include "support/html/selector.h"

namespace qor::fuzz::selector_target {

namespace html = qor::support::html;

QOR_FUZZ_TARGET(selector, data, size) {
  qor::fuzz::Input in(data, size);
  const std::string_view text = in.line();
  auto s = html::Selector::compile(text);
  if (!s) {
    qor::fuzz::check(!s.error().message.empty(), "refusal without a reason");
    return 0;
  }
  const auto doc = html::Document::parse(in.rest());
  const auto found = html::select_all(doc.document(), *s);
  for (html::Node n : found) {
    qor::fuzz::check(html::is_element(n), "selected a node that is no element");
    qor::fuzz::check(s->matches(n), "selected an element the selector does not match", text);
  }
  const html::Node first = html::select_first(doc.document(), *s);
  qor::fuzz::check(found.empty() ? first == nullptr : first == found.front(), "select_first differs from select_all");
  return 0;
}

}  // namespace qor::fuzz::selector_target
