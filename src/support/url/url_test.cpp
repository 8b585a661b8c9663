#include "support/url/url.h"

#include <gtest/gtest.h>
#include "support/json/json.h"
#include "tests/support/temp_dir.h"

#include <fstream>
#include <sstream>

namespace qor::support::url::url_test {
namespace {

support::json::Value load_fixture(std::string_view relative) {
  return support::json::parse(test_support::read_fixture(relative)).value();
}

support::json::Value load_cases() { return load_fixture("marketplace/urls.json"); }

std::string port_text(const Url& u) { return u.port ? std::to_string(*u.port) : ""; }

// Every field we expose against a case's expected href, protocol, username,
// password, hostname, port, pathname, search and hash.
void expect_fields(const Url& got, const support::json::Value& c, const std::string& where) {
  EXPECT_EQ(got.serialize(), c["href"].get<std::string>()) << where;
  EXPECT_EQ(got.scheme + ":", c["protocol"].get<std::string>()) << where;
  EXPECT_EQ(got.username, c["username"].get<std::string>()) << where;
  EXPECT_EQ(got.password, c["password"].get<std::string>()) << where;
  EXPECT_EQ(got.host, c["hostname"].get<std::string>()) << where;
  EXPECT_EQ(port_text(got), c["port"].get<std::string>()) << where;
  EXPECT_EQ(got.pathname(), c["pathname"].get<std::string>()) << where;
  std::string search = got.query && !got.query->empty() ? "?" + *got.query : "";
  EXPECT_EQ(search, c["search"].get<std::string>()) << where;
  std::string hash = got.fragment && !got.fragment->empty() ? "#" + *got.fragment : "";
  EXPECT_EQ(hash, c["hash"].get<std::string>()) << where;
}

// The table's expectations were produced by a WHATWG-conformant URL
// implementation; every field we expose must agree with it, and every input
// that does not give an http/https URL must be refused.
TEST(UrlTest, AgreesWithTheCommittedSerialisations) {
  auto cases = load_cases();
  ASSERT_GT(cases.size(), 100u);
  for (const auto& c : cases) {
    std::string input = c["input"];
    std::optional<Url> base;
    if (c.contains("base")) {
      auto b = parse(c["base"].get<std::string>());
      ASSERT_TRUE(b.has_value()) << c["base"];
      base = *b;
    }
    auto got = parse(input, base ? &*base : nullptr);
    bool expect_ok = !c["href"].is_null() &&
                     (c["protocol"] == "http:" || c["protocol"] == "https:");
    if (!expect_ok) {
      EXPECT_FALSE(got.has_value()) << "input " << input << " gave " << got->serialize();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << "input " << input << ": " << got.error().message;
    expect_fields(*got, c, input);
  }
}

// Every case of the web-platform-tests URL data whose input is refused, or
// whose result is an http or https URL: the first must be refused, the second
// must give the same fields. Results with other schemes must be refused too
// (this parser handles only these two).
TEST(UrlTest, AgreesWithTheWebPlatformTestCases) {
  auto data = load_fixture("url/urltestdata.json");
  std::size_t compared = 0;
  for (const auto& c : data) {
    if (!c.is_object()) continue;  // comment lines
    std::string input = c["input"];
    std::optional<Url> base;
    if (c.contains("base") && c["base"].is_string()) {
      // A base of another scheme cannot be given to this parser; an input
      // that needs it is refused either way.
      if (auto b = parse(c["base"].get<std::string>())) base = *b;
    }
    auto got = parse(input, base ? &*base : nullptr);
    std::string where = "input " + input;
    if (c.value("failure", false) ||
        (c["protocol"] != "http:" && c["protocol"] != "https:")) {
      EXPECT_FALSE(got.has_value()) << where << " gave " << got->serialize();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << where << ": " << got.error().message;
    ++compared;
    expect_fields(*got, c, where);
  }
  EXPECT_GT(compared, 150u);
}

// The path percent-encode set, character by character where the sets differ.
TEST(UrlTest, PathQueryAndFragmentEncodeSets) {
  struct Case { std::string_view input; std::string_view href; };
  const Case cases[] = {
      {"http://h/^", "http://h/%5E"},
      {"http://h/a^b/^^", "http://h/a%5Eb/%5E%5E"},
      {"http://h/%5E", "http://h/%5E"},
      {"http://h/?^", "http://h/?^"},
      {"http://h/#^", "http://h/#^"},
      {"http://h/`{}|", "http://h/%60%7B%7D|"},
      {"http://u^:p^@h/", "http://u%5E:p%5E@h/"},
      {"^", "http://h/d/%5E"},
  };
  auto base = parse("http://h/d/x");
  ASSERT_TRUE(base);
  for (const auto& c : cases) {
    auto u = parse(c.input, &*base);
    ASSERT_TRUE(u) << c.input;
    EXPECT_EQ(u->serialize(), c.href) << c.input;
  }
}

TEST(UrlTest, SerialiseWithoutFragmentAndEmptyQueryKept) {
  auto u = parse("https://example.com/p?#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->serialize(true), "https://example.com/p?");
  EXPECT_EQ(u->host_kind, HostKind::domain);
  EXPECT_EQ(parse("http://[::1]/")->host_kind, HostKind::ipv6);
  EXPECT_EQ(parse("http://0x7f.1/")->host_kind, HostKind::ipv4);
}

TEST(UrlTest, FormUrlencodedPairs) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case { std::string_view in; Pairs want; };
  const Case cases[] = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"&&a&=x&", {{"a", ""}, {"", "x"}}},
      {"k=a+b%20c%2B", {{"k", "a b c+"}}},
      {"id=x=y", {{"id", "x=y"}}},
      {"%69d=1&id=2", {{"id", "1"}, {"id", "2"}}},
      {"bad=%zz%4", {{"bad", "%zz%4"}}},
      {"u=%E6%97%A5", {{"u", "\xE6\x97\xA5"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_form_urlencoded(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qor::support::url
