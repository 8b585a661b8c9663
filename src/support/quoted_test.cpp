#include "support/quoted.h"

#include <gtest/gtest.h>

namespace qor::support::quoted_test {
namespace {

TEST(Quoted, OsTextKeepsEveryByte) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"C:/data", R"("C:/data")"},
      {"a\"b\\c\n\t\x01", R"("a\"b\\c\n\t\u{1}")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},          // valid UTF-8 passes unchanged
      {"a\xff" "b", R"("a\xFFb")"},                 // a stray byte
      {"\xf0\x9f\x98", R"("\xF0\x9F\x98")"},        // a sequence cut short: each byte shown
      {"\xc0\xaf", R"("\xC0\xAF")"},                // an overlong form
      {"\xed\xa0\x80", R"("\xED\xA0\x80")"},        // a surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_os_text(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace qor::support
