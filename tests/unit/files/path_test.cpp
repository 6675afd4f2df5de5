/*
 * Tables pin down the text handling around paths: repairing ill-formed UTF-8, splitting a path
 * into folder and name, and decoding a path sent in a header. The two splitters differ on purpose
 * and are not interchangeable. The one for write targets cuts at the last slash and reports an
 * error without a usable name, while the other drops trailing slashes and empty or "." components
 * before the name.
 */
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "files/file_access.h"
#include "files/path_parts.h"
#include "util/utf8.h"

namespace {

struct TextCase {
  std::string_view bytes;
  std::string_view text;
};

constexpr TextCase kTextCases[] = {
    {"/home/a/plan.dwg", "/home/a/plan.dwg"},
    {"/d/\xC3\xA9t\xC3\xA9", "/d/\xC3\xA9t\xC3\xA9"},
    {"/d/\xFF.dwg", "/d/\xEF\xBF\xBD.dwg"},
    // A truncated sequence is one replacement; the byte that breaks it starts afresh.
    {"\xE2\x82/", "\xEF\xBF\xBD/"},
    {"\xE2\x82\xE2\x82\xAC", "\xEF\xBF\xBD\xE2\x82\xAC"},
    // Surrogates and overlong forms are ill-formed byte by byte.
    {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
};

TEST(PathText, ReplacesEachIllFormedSequence) {
  for (const auto& c : kTextCases) {
    EXPECT_EQ(util::utf8_lossy(c.bytes), c.text) << c.bytes;
    // A text is valid exactly when the repair leaves it unchanged, so one table serves both
    // functions.
    EXPECT_EQ(util::is_valid_utf8(c.bytes), c.bytes == c.text) << c.bytes;
  }
}

// An empty name marks a row that must fail, and folder_or_error then holds the expected error
// text.
struct WriteTargetCase {
  std::string_view path;
  std::string_view folder_or_error;
  std::string_view name;
};

// Only the last slash is removed, so "/data//a.dwg" keeps the folder "/data/". "." and ".." are no
// file names, but "..." is. A bare "a.dwg" succeeds with an empty folder.
constexpr WriteTargetCase kWriteTargetCases[] = {
    {"/data/a.dwg", "/data", "a.dwg"},
    {"/a.dwg", "/", "a.dwg"},
    {"/data//a.dwg", "/data/", "a.dwg"},
    {"/data/./a.dwg", "/data/.", "a.dwg"},
    {"/data/.hidden", "/data", ".hidden"},
    {"/data/...", "/data", "..."},
    {"a.dwg", "", "a.dwg"},
    {"qm-doc:/ab/x", "qm-doc:/ab", "x"},
    {"", "no folder", ""},
    {"/", "no folder", ""},
    {"//", "no folder", ""},
    {"/data/a.dwg/", "no file name", ""},
    {"/data/.", "no file name", ""},
    {"/data/..", "no file name", ""},
    {"/.", "no file name", ""},
    {".", "no file name", ""},
};

TEST(SplitWriteTarget, FollowsTheTable) {
  for (const auto& c : kWriteTargetCases) {
    const auto split = files::split_write_target(c.path);
    if (c.name.empty()) {
      ASSERT_FALSE(split.has_value()) << c.path;
      EXPECT_EQ(split.error(), c.folder_or_error) << c.path;
    } else {
      ASSERT_TRUE(split.has_value()) << c.path;
      EXPECT_EQ(split->folder, c.folder_or_error) << c.path;
      EXPECT_EQ(split->name, c.name) << c.path;
    }
  }
}

struct LastComponentCase {
  std::string_view path;
  std::string_view folder;
  std::string_view name;
};

// Here "/x//a" and "/x/./a" both give the folder "/x", ".." is returned as a plain name, and the
// root yields two empty parts rather than an error.
constexpr LastComponentCase kLastComponentCases[] = {
    {"/x/a.qmsheets", "/x", "a.qmsheets"},
    {"/x/a.qmsheets/", "/x", "a.qmsheets"},
    {"/x//a", "/x", "a"},
    {"/x/./a", "/x", "a"},
    {"/a", "/", "a"},
    {"a", "", "a"},
    {"x/a", "x", "a"},
    {"/", "", ""},
    {"", "", ""},
    {"/x/..", "/x", ".."},
};

TEST(SplitLastComponent, FollowsTheTable) {
  for (const auto& c : kLastComponentCases) {
    const auto split = files::split_last_component(c.path);
    EXPECT_EQ(split.folder, c.folder) << c.path;
    EXPECT_EQ(split.name, c.name) << c.path;
  }
}

struct HeaderCase {
  std::string_view header;
  std::optional<std::string_view> path;
};

// Non-ASCII text must arrive escaped: "%C3%A9" is accepted, the same two bytes raw are not.
// Decoded bytes must form valid UTF-8, so "%FF" and a lone "%C3" fail. "+" stays a plus sign, and
// "%+f" guards against number parsers that accept a sign. The "%00" row gives its length
// explicitly, since a plain literal would end at the zero byte.
const HeaderCase kHeaderCases[] = {
    {"%2Fdata%2Fplans%2Fa%20b.dwg", "/data/plans/a b.dwg"},
    {"%2fdata%2fa.dwg", "/data/a.dwg"},
    {"/data/a+b.dwg", "/data/a+b.dwg"},
    {"/data/tab\there", "/data/tab\there"},
    {"%C3%A9", "\xC3\xA9"},
    {"", ""},
    {"%00", std::string_view("\0", 1)},
    {"/data/a%2", std::nullopt},
    {"/data/a%", std::nullopt},
    {"%zz", std::nullopt},
    {"%+f", std::nullopt},
    {"%FF", std::nullopt},
    {"%C3", std::nullopt},
    {"/data/\xC3\xA9", std::nullopt},
    {"/data/a\nb", std::nullopt},
    {"/data/a\x7F", std::nullopt},
};

TEST(DecodePathHeader, FollowsTheTable) {
  for (const auto& c : kHeaderCases)
    EXPECT_EQ(files::decode_path_header(c.header), c.path) << c.header;
}

}  // namespace
