#include "util/strict_json.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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
    // NUL is a byte like any other: after the value it is trailing text, inside a string a raw
    // control character.
    {std::string_view("{\"a\":1}\0garbage", 16), false},
    {std::string_view("{\"a\":1}\0", 8), false},
    {std::string_view("{\"a\":\"x\0y\"}", 11), false},
    {std::string_view("\0{}", 3), false},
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

// The shell's own state files are read whole, so what stands at their path must not be able to
// make it allocate without bound or wait for ever.
TEST(SmallFile, ReadsOnlyABoundedRegularFile) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("qm-small-file-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "small") << "{\"a\":1}";
  ASSERT_EQ(truncate((dir / "huge").c_str(), 0), -1);  // not there yet
  { std::ofstream(dir / "huge"); }
  ASSERT_EQ(truncate((dir / "huge").c_str(), off_t{1} << 40), 0);  // sparse 1 TiB
  { std::ofstream(dir / "at_limit"); }
  ASSERT_EQ(truncate((dir / "at_limit").c_str(), 100), 0);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);  // a reader would wait for a writer

  EXPECT_EQ(util::read_small_file((dir / "small").string()), "{\"a\":1}");
  EXPECT_EQ(util::read_small_file((dir / "at_limit").string(), 100), std::string(100, '\0'));
  EXPECT_EQ(util::read_small_file((dir / "at_limit").string(), 99), std::nullopt);
  EXPECT_EQ(util::read_small_file((dir / "huge").string()), std::nullopt);
  EXPECT_EQ(util::read_small_file((dir / "fifo").string()), std::nullopt);
  EXPECT_EQ(util::read_small_file(dir.string()), std::nullopt);
  EXPECT_EQ(util::read_small_file((dir / "missing").string()), std::nullopt);
  fs::remove_all(dir);
}

}  // namespace
