#include "support/json/member_text.h"

#include <gtest/gtest.h>

namespace qor::support::json::member_text_test {
namespace {

TEST(ObjectMemberText, FindsTheWrittenText) {
  struct Case { const char* object; const char* key; std::optional<std::string_view> want; };
  const Case cases[] = {
      {R"({"params":{"q":"x","q":"y"}})", "params", R"({"q":"x","q":"y"})"},
      {R"( { "a" : [1, 2] , "params" :  "t\"u" } )", "params", R"("t\"u")"},
      {R"({"params":1,"params":{"b":null}})", "params", R"({"b":null})"},
      {R"({"a":{"params":1}})", "params", std::nullopt},
      {R"({})", "params", std::nullopt},
      {R"([{"params":1}])", "params", std::nullopt},
      {R"({"params":1)", "params", std::nullopt},
      {R"({"params":1} x)", "params", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(object_member_text(c.object, c.key), c.want) << c.object;
}

// A text whose keys are written once is read only as far as the member:
// what follows it, however broken, is not looked at; before it, the text
// must still read.
TEST(ObjectMemberText, WrittenTextIsReadOnlyAsFarAsTheMember) {
  struct Case { const char* object; std::optional<std::string_view> want; };
  const Case cases[] = {
      {R"({"a":1,"foldersImported":3,"reports":[)", "3"},
      {R"({"foldersImported":{"x":[1,2]}} trailing)", R"({"x":[1,2]})"},
      {R"({"foldersImported":1,"foldersImported":2})", "1"},
      {R"({"reports":[{"foldersImported":1}]})", std::nullopt},
      {R"({"a":[1,,"foldersImported":3})", std::nullopt},
      {R"({"a":1)", std::nullopt},
      {R"([{"foldersImported":1}])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(written_object_member_text(c.object, "foldersImported"), c.want) << c.object;
}

}  // namespace
}  // namespace qor::support::json
