#pragma once
// Document-order walk used by the selector engine and the text helpers.

#include <vector>

namespace qor::support::html {

namespace detail {
inline const GumboVector* children_of(Node n) {
  if (n->type == GUMBO_NODE_DOCUMENT) return &n->v.document.children;
  if (n->type == GUMBO_NODE_ELEMENT) return &n->v.element.children;
  return nullptr;  // text-like nodes have none; template contents are skipped
}
}  // namespace detail

template <typename F>
void for_each_descendant(Node scope, F&& f) {
  if (!scope) return;
  // Iterative pre-order walk: deep documents must not exhaust the stack.
  struct Frame { const GumboVector* v; unsigned i; };
  std::vector<Frame> stack;
  if (auto* c = detail::children_of(scope)) stack.push_back({c, 0});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.i >= top.v->length) {
      stack.pop_back();
      continue;
    }
    Node n = static_cast<Node>(top.v->data[top.i++]);
    if (!f(n)) return;
    if (auto* c = detail::children_of(n); c && c->length) stack.push_back({c, 0});
  }
}

}  // namespace qor::support::html
