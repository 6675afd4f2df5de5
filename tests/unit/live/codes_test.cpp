/*
 * Checks that parse_code folds typed codes into a two-symbol kid and a five-symbol secret, and
 * that new_code writes codes which parse back unchanged.
 */
#include "live/session/codes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "live_test_support.h"

namespace live {
namespace {

struct ParseCase {
  std::string_view typed;
  std::optional<ParsedCode> parsed;
};

TEST(ParseCode, FoldsSkipsAndRefuses) {
  const ParsedCode abc{"AB", "CDEFG"};
  const ParseCase cases[] = {
      {"AB-CDEFG", abc},
      {"ab-cdefg", abc},
      {"a b c d e f g", abc},
      {"abcdefg", abc},
      {"--AB - CD-EF G-", abc},
      {"oI-Lxyz9", ParsedCode{"01", "1XYZ9"}},
      {"OO-OOOOO", ParsedCode{"00", "00000"}},
      {"AU-CDEFG", std::nullopt},
      {"ab-cdefu", std::nullopt},
      {"AB-CDEF", std::nullopt},
      {"AB-CDEFGH", std::nullopt},
      {"AB_CDEFG", std::nullopt},
      {"AB.CDEFG", std::nullopt},
      {"AB-CDÉFG", std::nullopt},
      {"", std::nullopt},
      {"- -", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_code(c.typed), c.parsed) << c.typed;
}

TEST(NewCode, TakesTheLowFiveBitsOfEachByte) {
  testing::FixedEntropy entropy({0x00, 0x1F, 0x20, 0xFF, 0x0A, 0x15, 0x3F});
  EXPECT_EQ(new_code(entropy), "0Z-0ZANZ");
}

TEST(NewCode, ParsesBackToItsSymbols) {
  for (int i = 0; i < 50; ++i) {
    const std::string code = new_code(os_entropy());
    ASSERT_EQ(code.size(), 8u);
    EXPECT_EQ(code[2], '-');
    const auto parsed = parse_code(code);
    ASSERT_TRUE(parsed) << code;
    EXPECT_EQ(parsed->kid + "-" + parsed->secret, code);
  }
}

}  // namespace
}  // namespace live
