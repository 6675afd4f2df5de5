#include "util/strict_json.h"

#include <gtest/gtest.h>

namespace {

struct StrictCase {
  std::string_view text;
  bool usable;
};

constexpr StrictCase kStrictCases[] = {
    {R"({"a":1})", true},
    {" \t\r\n{}\n ", true},
    {"\xEF\xBB\xBF{}", false},
    {R"({"a":1,"a":2})", false},
    {R"({"a":{"b":1,"b":1}})", false},
    {R"({"a":1} x)", false},
    {R"({"a":1}{})", false},
    {"{\"a\":\"\xFF\"}", false},
    {"", false},
    {"[1,2,[3]]", true},
    {R"({"a":[{"x":1},{"x":2}]})", true},
};

TEST(StrictJson, RefusesWhatAPlainParseAccepts) {
  for (const auto& c : kStrictCases)
    EXPECT_EQ(util::parse_strict_json(c.text).has_value(), c.usable) << c.text;
}

TEST(StrictJson, MergesDuplicatesOnlyWhereAsked) {
  util::StrictJsonOptions options;
  options.merge_duplicates = [](const std::vector<std::string>& path) {
    return path == std::vector<std::string>{"headers"};
  };
  auto merged = util::parse_strict_json(R"({"headers":{"X":"1","X":"2"}})", options);
  ASSERT_TRUE(merged);
  EXPECT_EQ((*merged)["headers"]["X"], "2");
  EXPECT_FALSE(util::parse_strict_json(R"({"h":{"X":"1","X":"2"}})", options));
  EXPECT_FALSE(util::parse_strict_json(R"({"a":1,"a":1,"headers":{}})", options));
}

TEST(StrictJson, BoundsNesting) {
  std::string deep(200, '[');
  deep += std::string(200, ']');
  EXPECT_FALSE(util::parse_strict_json(deep));
  std::string fine(100, '[');
  fine += std::string(100, ']');
  EXPECT_TRUE(util::parse_strict_json(fine));
}

}  // namespace
