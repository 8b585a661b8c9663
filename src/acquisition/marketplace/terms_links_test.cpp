/*
 * Checks how links become terms sources: classified one at a time, found in plain text, and
 * collected from the description blocks of a product page. The helpers hashed, drive and docs
 * build the expected values, so they spell out the id and URL forms the tests rely on. Result
 * lists are expected in source_id order; where ids are hashes, the expected lists are sorted the
 * same way before they are compared.
 */
#include "acquisition/marketplace/terms_links.h"

#include <gtest/gtest.h>

#include "acquisition/marketplace/test_fixture_test_util.h"
#include "support/digest.h"

namespace qor::bdl {

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to be visible from the
// namespace of the argument's type. A source without a file id prints "-" in that place.
void PrintTo(const TermsSource& s, std::ostream* os) {
  *os << "{" << s.source_id << " " << s.source_kind << " " << s.source_url << " "
      << s.google_file_id.value_or("-") << "}";
}

}  // namespace qor::bdl

namespace qor::acquisition::terms_links_test {

namespace {

using testing::fixture;

// A prefix only: drive() appends the id and "/view".
const std::string kDriveView = "https://drive.google.com/file/d/";

TermsSource hashed(std::string kind, std::string url) {
  return TermsSource{kind + ":" + support::sha256_hex(url), kind, url, std::nullopt};
}
// The id alone decides all four fields, so different links to one file must compare equal:
// "uc?export=download&id=Z-9" gives "drive:Z-9" with the URL ending in "/file/d/Z-9/view".
TermsSource drive(std::string id) {
  return TermsSource{"drive:" + id, "drive", kDriveView + id + "/view", id};
}
// Same scheme as drive(), but the canonical URL ends in "/edit", whatever ending the link had.
TermsSource docs(std::string id) {
  return TermsSource{"docs:" + id, "docs", "https://docs.google.com/document/d/" + id + "/edit", id};
}

TEST(TermsLinksTest, ClassifyLinks) {
  struct Case {
    std::string link;
    std::optional<TermsSource> want;
  };
  // One character over the longest accepted id; the table uses substr(1) for the 200 that still
  // pass.
  const std::string id201(201, 'a');
  // The prefix is 20 bytes, so this is 20 + 4076 = 4096 bytes, a length that is still accepted.
  const std::string long_path = "https://example.com/" + std::string(4076, 'p');
  // Escapes count differently by place: "%41b" in the query decodes to the id "Ab", while "a%2Db"
  // in the path is no id and stays a plain link. Length is checked on the raw text and again after
  // encoding: 4,091 bytes plus six spaces are 4,097 and refused although trimming would shorten
  // them, and 1,400 quotes grow to three bytes each, 4,220 in all.
  const Case cases[] = {
      {"https://drive.google.com/file/d/AbC_12-x/view?usp=sharing", drive("AbC_12-x")},
      {"  https://drive.google.com/file/d/AbC/edit#frag\n", drive("AbC")},
      {"https://drive.google.com/file/d/AbC", drive("AbC")},
      {"https://DRIVE.google.com:443/file/d/AbC/preview", drive("AbC")},
      {"https://drive.google.com/uc?export=download&id=Z-9", drive("Z-9")},
      {"https://drive.google.com/open?id=a+b", hashed("link", "https://drive.google.com/open?id=a+b")},
      {"https://drive.google.com/open?id=%41b", drive("Ab")},
      {"https://drive.google.com/open", hashed("link", "https://drive.google.com/open")},
      {"https://drive.usercontent.google.com/download?id=Q1&export=download", drive("Q1")},
      {"https://drive.usercontent.google.com/uc?id=Q1",
       hashed("link", "https://drive.usercontent.google.com/uc?id=Q1")},
      {"https://docs.google.com/document/d/D0c/export?format=pdf", docs("D0c")},
      {"https://docs.google.com/document/d/D0c", docs("D0c")},
      {"https://docs.google.com/document/d/D0c/view", hashed("link", "https://docs.google.com/document/d/D0c/view")},
      // trailing slash (empty fourth segment), other words, explicit ports
      {"https://drive.google.com/file/d/AbC/", hashed("link", "https://drive.google.com/file/d/AbC/")},
      {"https://drive.google.com/file/d/AbC/download", hashed("link", "https://drive.google.com/file/d/AbC/download")},
      {"https://drive.google.com:8443/file/d/AbC/view", hashed("link", "https://drive.google.com:8443/file/d/AbC/view")},
      // file id shape
      {"https://drive.google.com/file/d/" + id201 + "/view",
       hashed("link", "https://drive.google.com/file/d/" + id201 + "/view")},
      {"https://drive.google.com/file/d/" + id201.substr(1) + "/view", drive(id201.substr(1))},
      {"https://drive.google.com/file/d/a.b/view", hashed("link", "https://drive.google.com/file/d/a.b/view")},
      {"https://drive.google.com/file/d/a%2Db/view", hashed("link", "https://drive.google.com/file/d/a%2Db/view")},
      // the licence site
      {"https://vn3.org/terms#x", hashed("vn3", "https://vn3.org/terms")},
      {"HTTP://WWW.VN3.ORG", hashed("vn3", "http://www.vn3.org/")},
      {"https://docs.vn3.org/", hashed("link", "https://docs.vn3.org/")},
      {"https://vn3.org:8080/", hashed("link", "https://vn3.org:8080/")},
      // no terms source at all
      {"/items/5", std::nullopt},
      {"mailto:a@example.com", std::nullopt},
      {"ftp://example.com/x", std::nullopt},
      {"https://user@example.com/", std::nullopt},
      {"https://:pw@example.com/", std::nullopt},
      {"https://exa mple.com/", std::nullopt},
      {long_path, hashed("link", long_path)},
      {long_path + std::string(17, 'p'), std::nullopt},
      {"https://example.com/" + std::string(4071, 'p') + "      ", std::nullopt},
      // short as written, too long once encoded
      {"https://example.com/" + std::string(1400, '"'), std::nullopt},
  };
  // The message is cut to 100 characters because some links run to thousands.
  for (const auto& c : cases) {
    EXPECT_EQ(classify_terms_link(c.link), c.want) << c.link.substr(0, 100);
  }
}

TEST(TermsLinksTest, LinksInText) {
  auto got = find_terms_links_in_text(
      "See https://example.com/a), (https://example.com/b]. また https://example.com/c。"
      " https://example.com/日本語 http://x.example/\u3011\u300d\u3001 'https://q.example/'"
      " HTTPS://caps.example/ https://example.com/a");
  std::vector<TermsSource> want = {
      hashed("link", "https://example.com/a"), hashed("link", "https://example.com/b"),
      hashed("link", "https://example.com/c"),
      hashed("link", "https://example.com/%E6%97%A5%E6%9C%AC%E8%AA%9E"),
      hashed("link", "http://x.example/"), hashed("link", "https://q.example/"),
  };
  // The ids are hashes, so the order cannot be read off the URLs.
  std::sort(want.begin(), want.end(),
            [](const TermsSource& a, const TermsSource& b) { return a.source_id < b.source_id; });
  EXPECT_EQ(got, want);
  // A scheme with no host after it is not a link.
  EXPECT_TRUE(find_terms_links_in_text("no links http:// here").empty());
}

TEST(TermsLinksTest, DescriptionBlocksOfAProductPage) {
  auto got = find_terms_links(fixture("product_terms.html"));
  ASSERT_TRUE(got);
  std::vector<std::string> ids;
  // Collected only for the failure message of the size check.
  for (const auto& s : *got) ids.push_back(s.source_id);
  // docs before drive, link before vn3: ordered by id, not by position
  ASSERT_EQ(got->size(), 6u) << ::testing::PrintToString(ids);
  // These indexes are safe because the ASSERT above ends the test on any other size.
  EXPECT_EQ((*got)[0], docs("Doc9"));
  EXPECT_EQ((*got)[1], drive("AbC_12-x"));
  std::vector<TermsSource> rest = {
      hashed("link", "https://example.com/%E8%A6%8F%E7%B4%84%E3%81%A7%E3%81%99"),
      hashed("link", "https://example.com/ok"), hashed("vn3", "https://vn3.org/terms/v1"),
      hashed("vn3", "https://www.vn3.org/x")};
  // Sorting by id keeps "link:" before "vn3:" and settles the hash order within each kind.
  std::sort(rest.begin(), rest.end(),
            [](const TermsSource& a, const TermsSource& b) { return a.source_id < b.source_id; });
  EXPECT_EQ(std::vector<TermsSource>(got->begin() + 2, got->end()), rest);
  // Strictly less, so this also proves that no id occurs twice.
  for (std::size_t i = 1; i < got->size(); ++i) EXPECT_LT((*got)[i - 1].source_id, (*got)[i].source_id);
}

TEST(TermsLinksTest, PagesWithoutLinksOrBlocks) {
  // The two outcomes differ: this page gives no list at all, while the description block below,
  // whose one link is relative, gives an empty list.
  EXPECT_EQ(find_terms_links(fixture("product_bare.html")), std::nullopt);
  auto empty = find_terms_links(
      "<div id=items><article><div class='js-market-item-detail-description description'>"
      "<p>No links, <a href='/items/1'>relative</a></p></div></article></div>");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // text nodes are joined with line feeds: a URL split by markup ends at the break
  auto split = find_terms_links(
      "<div id=items><article><div class='js-market-item-detail-description description'>"
      "https://example.com/a<b>bc</b></div></article></div>");
  ASSERT_TRUE(split);
  // The "bc" inside the markup is dropped, not joined on to make "abc".
  EXPECT_EQ(*split, std::vector<TermsSource>{hashed("link", "https://example.com/a")});
}

}  // namespace
}  // namespace qor::acquisition
