#include "core/text.hpp"

#include <gtest/gtest.h>

using namespace kestrimon;

TEST(Text, TrimUsesUnicodeWhiteSpace) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"  abc \t\n", "abc"},
      {"\u3000中文\u3000", "中文"},                  // ideographic space
      {"\u00A0x\u2009", "x"},                         // no-break space, thin space
      {"\u200Bx\u200B", "\u200Bx\u200B"},             // zero-width space is not White_Space
      {"\u0085a b\u2028", "a b"},                     // inner blanks stay
      {"   ", ""},
      {"", ""},
      {"\xFF  ", "\xFF"},                             // invalid bytes are not white space
  };
  for (const auto& c : cases) EXPECT_EQ(text::trim(c.in), c.out) << c.in;
  EXPECT_TRUE(text::is_blank(" \u3000\t"));
  EXPECT_EQ(text::non_empty_or("  ", "bq"), "bq");
  EXPECT_EQ(text::non_empty_or(" k ", "bq"), "k");
}

TEST(Text, Utf8CheckAndLossyConversion) {
  EXPECT_TRUE(text::is_valid_utf8("中文 ok"));
  EXPECT_FALSE(text::is_valid_utf8("\xC0\xAF"));      // overlong
  EXPECT_FALSE(text::is_valid_utf8("\xED\xA0\x80"));  // surrogate
  EXPECT_FALSE(text::is_valid_utf8("\xE4\xB8"));      // truncated
  EXPECT_EQ(text::utf8_lossy("a\xFF" "b"), "a\uFFFDb");
  EXPECT_EQ(text::ascii_lower("Operator.WRITE Ä"), "operator.write Ä");
}
