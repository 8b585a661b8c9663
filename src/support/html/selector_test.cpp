#include "support/html/selector.h"

#include <gtest/gtest.h>

#include "support/html/text.h"
#include "tests/support/stderr_capture.h"

namespace qor::support::html::selector_test {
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
  const auto ending = test_support::run_in_child([] { (void)static_selector("a > b"); });
  EXPECT_TRUE(ending.died);
  EXPECT_NE(ending.stderr_text.find("static selector"), std::string::npos) << ending.stderr_text;
}

// A page without doctype is parsed in quirks mode: tree construction differs
// (a table may sit inside a p), and class and id selectors match ASCII
// case-insensitively there; with a doctype they stay case-sensitive.
TEST(SelectorTest, QuirksModeDocuments) {
  std::string_view body =
      R"(<p k="p" class="Intro Lead" id="Top"><table k="t"><tr><td>x</td></tr></table><i k="i" class="Ét">)";
  auto quirks = Document::parse(body);
  auto standard = Document::parse("<!DOCTYPE html>" + std::string(body));
  EXPECT_TRUE(quirks.quirks());
  EXPECT_FALSE(standard.quirks());
  EXPECT_EQ(labels(select_all(quirks.document(), static_selector("p table"))), "t");
  EXPECT_EQ(labels(select_all(standard.document(), static_selector("p table"))), "");
  struct Case {
    std::string_view query;
    std::string_view in_quirks;
    std::string_view in_standard;
  };
  const Case cases[] = {
      {".Intro", "p", "p"},
      {".intro", "p", ""},
      {".INTRO.lead", "p", ""},
      {"#top", "p", ""},
      {"#Top", "p", "p"},
      {"p#TOP.intro", "p", ""},
      {"p:not(.intro)", "", "p"},
      // Only ASCII letters fold: the accented capital stays apart.
      {".\u00c9T", "i", ""},
      {".\u00e9t", "", ""},
      // Attribute values other than HTML's case-insensitive ones do not fold.
      {"[class='intro lead']", "", ""},
      {"[id=top]", "", ""},
  };
  for (const auto& c : cases) {
    auto sel = Selector::compile(c.query);
    ASSERT_TRUE(sel) << c.query;
    EXPECT_EQ(labels(select_all(quirks.document(), *sel)), c.in_quirks) << c.query;
    EXPECT_EQ(labels(select_all(standard.document(), *sel)), c.in_standard) << c.query;
  }
}

// Values of the attributes HTML compares case-insensitively match whatever
// their case, with every operator; other attributes compare byte for byte.
TEST(SelectorTest, CaseInsensitiveAttributeValues) {
  auto doc = Document::parse(R"(<!DOCTYPE html><body>
<a k="n" rel="Next" href="/P2">2</a>
<a k="x" rel="nofollow NEXT" hreflang="EN-gb" href="/p3">3</a>
<input k="c" type="CHECKBOX" name="Agree">
<form k="f" method="Post" data-mode="Post"></form>
<svg><a k="s" rel="NEXT"></a></svg>
</body>)");
  const Case cases[] = {
      {"", "a[rel='next']", "n"},
      // On the SVG element the value compares byte for byte.
      {"", "[rel=NEXT]", "n s"},
      {"", "[rel~='next']", "n x"},
      {"", "[rel^='NO']", "x"},
      {"", "[rel$='ext']", "n x"},
      {"", "[rel*='FOLLOW']", "x"},
      {"", "[hreflang^='en-']", "x"},
      {"", "input[type='checkbox']", "c"},
      {"", "[name='agree']", ""},
      {"", "form[method=post]", "f"},
      {"", "[data-mode=post]", ""},
      {"", "a[href='/p2']", ""},
      {"", "a[href='/P2']", "n"},
  };
  for (const auto& c : cases) {
    auto sel = Selector::compile(c.query);
    ASSERT_TRUE(sel) << c.query << ": " << sel.error().message;
    EXPECT_EQ(labels(select_all(doc.document(), *sel)), c.want) << c.query;
  }
  // Outside the HTML namespace the values compare byte for byte.
  EXPECT_EQ(labels(select_all(doc.document(), static_selector("svg [rel='next']"))), "");
  EXPECT_EQ(labels(select_all(doc.document(), static_selector("svg [rel='NEXT']"))), "s");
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
