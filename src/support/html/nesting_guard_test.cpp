/*
 * Exercises the nesting guard on its own, first with markup it must leave alone and then with a
 * limit of two, where the exact output shows which tags go. A last test runs the whole path from
 * Document::parse to selectors and text extraction on a page far over the default limit.
 */
#include "support/html/nesting_guard.h"

#include <gtest/gtest.h>

#include "support/html/selector.h"
#include "support/html/text.h"

namespace qor::support::html::nesting_guard_test {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(NestingGuardTest, OrdinaryMarkupIsLeftAlone) {
  // The last case stands exactly at the default limit: 512 open divs are kept, and only one more
  // would be dropped.
  const std::string cases[] = {
      "<html><body><div><p>a<p>b<ul><li>x<li>y</ul></div></body></html>",
      repeat("<li>item", 5000),
      repeat("<p>para", 5000),
      repeat("<img src=x><br><input>", 3000),
      "<script>" + repeat("var s = '<div>';", 3000) + "</script><div></div>",
      "<!--" + repeat("<div>", 3000) + "-->",
      "<textarea>" + repeat("<b>", 3000) + "</TEXTAREA>",
      "<svg>" + repeat("<path d='M0'/>", 3000) + "</svg>",
      "<a title='>" + repeat("<div>", 10) + "'>x</a>",
      repeat("<div>", 512),
  };
  for (const auto& c : cases) EXPECT_EQ(flatten_deep_nesting(c), std::nullopt) << c.substr(0, 60);
}

TEST(NestingGuardTest, DeepMarkupIsFlattenedKeepingText) {
  struct Case {
    std::string_view html;
    std::optional<std::string> flat;  // with at most two open elements
  };
  // In the second case the quoted '>' must not end the <i> tag. In the last, the single end tag
  // belongs to the dropped third div, so it goes too and the two kept divs stay unclosed.
  const Case cases[] = {
      {"<div>a<div>b<div>c</div>d</div>e</div>", "<div>a<div>bcd</div>e</div>"},
      {"<b><i x='>'><u>t</u></i></b>", "<b><i x='>'>t</i></b>"},
      {"<div><svg><g/><g/></svg></div>", std::nullopt},
      // a self-closing slash does not close an HTML element
      {"<div/><div/><div/>x", "<div/><div/>x"},
      {"<DIV><Div><div>x</DIV>", "<DIV><Div>x"},
  };
  for (const auto& c : cases) EXPECT_EQ(flatten_deep_nesting(c.html, 2), c.flat) << c.html;
}

TEST(NestingGuardTest, DeepDocumentParsesWithAllItsText) {
  // Unguarded, this shape takes the tree builder minutes.
  std::string page = repeat("<div class=d>", 50000) + "<span id=deep>bottom</span>" +
                     repeat("t</div>", 50000);
  auto doc = Document::parse(page);
  // Elements past the cap are gone, their text is not.
  EXPECT_EQ(select_first(doc.document(), static_selector("#deep")), nullptr);
  // The first 512 of the 50000 divs are kept and 49488 dropped. The span also comes while the
  // limit is reached, which is why "#deep" finds nothing.
  EXPECT_EQ(select_all(doc.document(), static_selector("div.d")).size(), MAX_OPEN_ELEMENTS);
  std::string text = normalized_text(doc.document());
  std::erase(text, ' ');
  EXPECT_EQ(text, "bottom" + std::string(50000, 't'));
}

}  // namespace
}  // namespace qor::support::html
