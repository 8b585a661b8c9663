// Cache documents and listings as texts.

#include "project-manager/vpm/repo_cache.h"

#include <gtest/gtest.h>

namespace qor::pm::vpm::repo_cache_test {
namespace {

// The two forms go through one reader: the text with a "repo" member is taken as a wrapper, and
// the one without is taken as the listing itself, with no headers and no tag.
TEST(RepoCache, ReadsDocumentsAndBareListings) {
  // The escaped quotes inside the JSON belong to the entity tag, so the tag must come back as the
  // three characters "e" with both quotes, as an If-None-Match header needs it.
  const auto doc = read_repo_cache_document(
      R"({"repo":{"id":"com.a","url":"https://a.test/i.json"},"headers":{"K":"v"},"qorVpmCache":{"etag":"\"e\""}})");
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->repo.id, "com.a");
  EXPECT_EQ(doc->repo.url, "https://a.test/i.json");
  EXPECT_EQ(doc->headers, (HeaderFields{{"K", "v"}}));
  EXPECT_EQ(doc->etag, "\"e\"");
  const auto bare = read_repo_cache_document(R"({"id":"com.l","name":"L","packages":{}})");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->repo.id, "com.l");
  EXPECT_EQ(bare->repo.name, "L");
  EXPECT_TRUE(bare->headers.empty());
  EXPECT_FALSE(bare->etag);
}

TEST(RepoCache, RefusesWrongShapes) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Each text breaks one rule, and the whole message is compared, so rewording an error means
  // changing its row. The last three texts have no "repo" member, which shows that a bare listing
  // gets the same shape checks.
  const Case cases[] = {
      {"[]", "repository cache is not a JSON object"},
      {R"({"repo":[]})", "repository listing is not a JSON object"},
      {R"({"repo":{"id":1}})", "repository listing member `id` is not a string"},
      {R"({"repo":{},"headers":[]})", "repository cache member `headers` is not an object"},
      {R"({"repo":{},"headers":{"K":1}})", "repository cache header `K` is not a string"},
      {R"({"packages":[]})", "repository listing member `packages` is not an object"},
      {R"({"packages":{"p":{"versions":[]}}})", "package `p` has no versions object"},
      {R"({"packages":{"p":{"versions":{"1.0.0":1}}}})", "package `p` version `1.0.0` is not an object"},
  };
  for (const Case& c : cases) {
    const auto r = read_repo_cache_document(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(RepoCache, EntityTagRule) {
  struct Case {
    const char* text;
    std::optional<std::string> etag;
  };
  // A missing, empty or mistyped tag gives none, not an error. The weak prefix W/ stays part of
  // the tag, and a top-level "etag" does not count.
  const Case cases[] = {
      {R"({"qorVpmCache":{"etag":"W/\"1\""}})", "W/\"1\""},
      {R"({"qorVpmCache":{"etag":""}})", std::nullopt},
      {R"({"qorVpmCache":{"etag":1}})", std::nullopt},
      {R"({"qorVpmCache":"x"})", std::nullopt},
      {R"({"etag":"x"})", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(cached_etag(c.text), c.etag) << c.text;
}

TEST(RepoCache, DocumentMembersAndFileNames) {
  const support::json::Value repo = support::json::parse(R"({"id":"x"})").value();
  EXPECT_EQ(repo_cache_document_text(repo_cache_document_value(repo, {}, std::nullopt)),
            "{\n  \"repo\": {\n    \"id\": \"x\"\n  }\n}\n");
  // Comparing compact text also fixes the member order: repo, headers, then the client's own data.
  EXPECT_EQ(support::json::write_compact(repo_cache_document_value(repo, {{"A", "1"}}, "e")),
            R"({"repo":{"id":"x"},"headers":{"A":"1"},"qorVpmCache":{"etag":"e"}})");
  EXPECT_EQ(official_cache_path("h"), fs::path("h/Repos/vrc-official.json"));
  EXPECT_EQ(curated_cache_path("h"), fs::path("h/Repos/vrc-curated.json"));
}

}  // namespace
}  // namespace qor::pm::vpm
