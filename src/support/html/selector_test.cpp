#include "support/html/selector.h"

#include <gtest/gtest.h>

#include "support/html/text.h"

namespace qor::support::html {
namespace {

// Labels of the matched elements (their "k" attribute), in result order.
std::string labels(const std::vector<Node>& nodes) {
  std::string out;
  for (Node n : nodes) {
    if (!out.empty()) out += ' ';
    out += std::string(attribute(n, "k").value_or("?"));
  }
  return out;
}

constexpr std::string_view kPage = R"(<!doctype html>
<html><body k="body">
<div k="outer" class="wrap Box">
  <article k="art" id="main">
    <div k="sum" class="summary">
      <h2 k="h2a">Title</h2>
      <span k="s1" class="Tag  tag primary" data-x="alpha beta"></span>
      <span k="s2" class="tag" data-x="alphabet"></span>
    </div>
    <a k="l1" href="https://shop.example.com/x">shop</a>
    <a k="l2" href="https://shop.example.com/items/5">item</a>
    <a k="l3" href="">empty</a>
    <a k="l4">none</a>
  </article>
  <section k="sec"><div k="sum2" class="summary"><h2 k="h2b">Other</h2></div></section>
</div>
<p k="p1" id="Main"></p>
<template k="tpl"><div class="summary" k="intpl"></div></template>
</body></html>)";

struct Case {
  std::string_view scope;  // selector for the scope element; "" = the document
  std::string_view query;
  std::string_view want;   // labels of select_all
};

TEST(SelectorTest, QuerySelectorAllSemantics) {
  const Case cases[] = {
      // Only descendants are candidates: the scope never matches itself.
      {"article", "article", ""},
      {"#main", "#main .summary", "sum"},
      {".summary", ".summary", ""},
      // Ancestors named in the selector may lie outside the scope.
      {".summary", "article h2", "h2a"},
      {".summary", "div span", "s1 s2"},
      {".summary", "body .wrap .summary span.tag", "s1 s2"},
      {"section", "article h2", ""},
      {"", "article .summary", "sum"},
      {"", "div h2", "h2a h2b"},
      // Document order, selector lists without duplicates.
      {"", "h2, .summary", "sum h2a sum2 h2b"},
      {"", "#Main, #main", "art p1"},
      // Classes and ids compare case-sensitively; types do not.
      {"", ".tag", "s1 s2"},
      {"", ".Tag", "s1"},
      {"", ".box", ""},
      {"", "DIV.Box", "outer"},
      {"", "span.tag.primary", "s1"},
      // Attribute operators.
      {"", "a[href]", "l1 l2 l3"},
      {"", "a[href='']", "l3"},
      {"", "a[href*='/items/']", "l2"},
      {"", "a[href*='']", ""},
      {"", "[data-x~='beta']", "s1"},
      {"", "[data-x~=alpha]", "s1"},
      {"", "[data-x~='alpha beta']", ""},
      {"", "[data-x*=\"alpha\"]", "s1 s2"},
      {"", "[class~='primary']", "s1"},
      {"", "[DATA-X^='alph'][data-x$='bet']", "s2"},
      // :not, also with a list and with ancestors inside it.
      {"", "a[href*='shop.example.com/']:not([href*='/items/'])", "l1"},
      {"", "a:not([href])", "l4"},
      {"", "h2:not(section h2)", "h2a"},
      {"", "span:not(.primary, [data-x='none'])", "s2"},
      {"", "*:not(div):not(span):not(a):not(h2):not(html):not(head)", "body art sec p1 tpl"},
      // Template contents are not part of the tree.
      {"", ".summary", "sum sum2"},
  };
  auto doc = Document::parse(kPage);
  for (const auto& c : cases) {
    Node scope = doc.document();
    if (!c.scope.empty()) scope = select_first(doc.document(), static_selector(c.scope));
    ASSERT_NE(scope, nullptr) << c.scope;
    auto sel = Selector::compile(c.query);
    ASSERT_TRUE(sel) << c.query << ": " << sel.error().message;
    auto all = select_all(scope, *sel);
    EXPECT_EQ(labels(all), c.want) << "scope '" << c.scope << "' query '" << c.query << "'";
    Node first = select_first(scope, *sel);
    EXPECT_EQ(first, all.empty() ? nullptr : all.front()) << c.query;
  }
}

TEST(SelectorTest, RefusesSyntaxItDoesNotKnow) {
  for (std::string_view bad : {"", "a >b", "a + b", "a ~ b", "a:first-child", "[a|='x']", "[a='x'",
                               "a,", ":not(a", ".", "#", "a[='x']", "[a='unterminated]"}) {
    EXPECT_FALSE(Selector::compile(bad).has_value()) << bad;
  }
  EXPECT_DEATH(static_selector("a > b"), "static selector");
}

// A page without doctype is parsed in quirks mode: tree construction differs
// (a table may sit inside a p), while class tests stay case-sensitive.
TEST(SelectorTest, QuirksModeDocuments) {
  std::string_view body = R"(<p class="Intro"><table k="t"><tr><td>x</td></tr></table>)";
  auto quirks = Document::parse(body);
  auto standard = Document::parse("<!DOCTYPE html>" + std::string(body));
  EXPECT_TRUE(quirks.quirks());
  EXPECT_FALSE(standard.quirks());
  EXPECT_EQ(labels(select_all(quirks.document(), static_selector("p table"))), "t");
  EXPECT_EQ(labels(select_all(standard.document(), static_selector("p table"))), "");
  for (const auto* d : {&quirks, &standard}) {
    EXPECT_EQ(select_all(d->document(), static_selector(".intro")).size(), 0u);
    EXPECT_EQ(select_all(d->document(), static_selector(".Intro")).size(), 1u);
  }
}

TEST(SelectorTest, ParsingRecoversFromBrokenMarkup) {
  auto doc = Document::parse("<div class=a><span k=s1>x<div class=b><a href='/items/1' k=l>y</div></span><li k=i1><li k=i2></ul>&amp;<");
  EXPECT_EQ(labels(select_all(doc.document(), static_selector(".a .b a"))), "l");
  EXPECT_EQ(labels(select_all(doc.document(), static_selector("li"))), "i1 i2");
  EXPECT_EQ(attribute(select_first(doc.document(), static_selector("a")), "href"), "/items/1");
  auto empty = Document::parse("");
  EXPECT_EQ(select_first(empty.document(), static_selector("div")), nullptr);
  EXPECT_NE(select_first(empty.document(), static_selector("body")), nullptr);
}

TEST(DocumentTest, MovedDocumentKeepsItsNodes) {
  std::vector<Document> docs;
  docs.push_back(Document::parse("<x-a k=1>t</x-a>"));
  docs.push_back(Document::parse("<x-b>"));  // the vector reallocates and moves the first
  Node n = select_first(docs[0].document(), static_selector("x-a"));
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(tag_name(n), "x-a");
  EXPECT_EQ(normalized_text(n), "t");
}

TEST(TextTest, NormalizedText) {
  auto doc = Document::parse(
      "<div id=a>  Hello\u3000<b>wor</b>ld <!-- c --><script>var x;</script>\n\u00a0 end\u2029 </div>"
      "<div id=b> \t </div><div id=c>caf&eacute;&nbsp;&nbsp;au&#x2003;lait</div>");
  auto text = [&](std::string_view id) {
    return normalized_text(select_first(doc.document(), static_selector(std::string("#") + std::string(id))));
  };
  EXPECT_EQ(text("a"), "Hello wor ld var x; end");
  EXPECT_EQ(text("b"), "");
  EXPECT_EQ(text("c"), "caf\u00e9 au lait");
  EXPECT_EQ(split_white_space("a\u3000b \u200b c\xff").size(), 4u);  // U+200B is no White_Space
}

}  // namespace
}  // namespace qor::support::html
