/*
 * Checks how the shell's JSON settings are turned into a ShellConfig and what is derived from
 * them: the flags script for the page and the display name. Parsing is all or nothing, so text
 * that cannot be used gives a default-constructed config rather than an error or a partly filled
 * one. The tests pass text straight to the parser, except for one that goes through the
 * path-reading function.
 */
#include "shell/config.h"

#include <gtest/gtest.h>

namespace {

using shell::ShellConfig;

// Differs from the defaults in one member, so an accepted row cannot be mistaken for a rejected
// one.
ShellConfig suite_only() {
  ShellConfig c;
  c.suite = true;
  return c;
}

struct ConfigCase {
  std::string_view text;
  ShellConfig expected;
};

// Rows with a valid `"suite": true` beside a fault, such as the leading byte order mark or the
// trailing `x`, show that the good member is dropped too. Unknown keys are no fault, and key names
// are case-sensitive: `Suite` is just an unknown key.
const ConfigCase kConfigCases[] = {
    {"", {}},
    {" \n\t", {}},
    {R"({"suite": true})", suite_only()},
    {"\xEF\xBB\xBF{\"suite\": true}", {}},
    {R"({"suite": "true"})", {}},
    {R"({"suite": null})", {}},
    {R"({"name": "A", "name": "B"})", {}},
    {R"({"Suite": true, "other": [1, {"x": null}]})", {}},
    {R"({"suite": true} x)", {}},
    {R"({"suite": true}   )", suite_only()},
    {R"([true])", {}},
    {R"({"headers": {"X": 1}})", {}},
    {R"({"updates": {"auto": 1}})", {}},
    {R"({"updates": {"auto": true, "auto": true}})", {}},
    {R"({"updates": "x"})", {}},
    {R"({"account": null})", {}},
    {R"({"app": null})", {}},
};

TEST(ReadShellConfig, UnusableFilesGiveTheWholeDefaults) {
  for (const auto& c : kConfigCases)
    EXPECT_EQ(shell::parse_shell_config(c.text), c.expected) << c.text;
}

TEST(ReadShellConfig, ReadsEveryMember) {
  auto c = shell::parse_shell_config(R"({
    "app": "sheets", "name": "Orvane", "version": "1.2", "suite": true, "store": true,
    "headers": {"b": "2", "A": "1", "a": "x", "a": "3"},
    "account": false,
    "updates": {"endpoint": "https://u", "auto": true, "pubkey": "k", "extra": [1]}
  })");
  EXPECT_EQ(c.app, "sheets");
  EXPECT_EQ(c.name, "Orvane");
  EXPECT_EQ(c.version, "1.2");
  EXPECT_TRUE(c.suite);
  EXPECT_TRUE(c.store);
  // Headers come out sorted by byte, capitals first, and names differing in case stay apart. Of
  // the two `a` entries the later wins, though a repeated `name` at the top level voids the file.
  const platform::HeaderList headers{{"A", "1"}, {"a", "3"}, {"b", "2"}};
  EXPECT_EQ(c.headers, headers);
  EXPECT_EQ(c.account, false);
  ASSERT_TRUE(c.updates);
  EXPECT_EQ(*c.updates, (updates::UpdateConfig{"https://u", true, "k"}));
}

TEST(ReadShellConfig, EmptyUpdatesObjectIsAFeedRecordWithDefaults) {
  // An empty object still counts as present, while null counts as absent.
  auto c = shell::parse_shell_config(R"({"updates": {}})");
  ASSERT_TRUE(c.updates);
  EXPECT_EQ(*c.updates, updates::UpdateConfig{});
  EXPECT_FALSE(shell::parse_shell_config(R"({"updates": null})").updates);
}

TEST(ReadShellConfig, MissingFileOrNoPathGivesDefaults) {
  EXPECT_EQ(shell::read_shell_config(std::nullopt), ShellConfig{});
  EXPECT_EQ(shell::read_shell_config("/nonexistent/shell.json"), ShellConfig{});
  // This path exists but is a directory, so it has no text to read.
  EXPECT_EQ(shell::read_shell_config("/"), ShellConfig{});
}

TEST(ShellFlagsScript, IsTheExactLine) {
  EXPECT_EQ(
      shell::shell_flags_script(std::nullopt, false),
      "window.__qmShellFlags=Object.freeze({account:true,suite:false,live:true,mobile:false});");
  EXPECT_EQ(
      shell::shell_flags_script(false, true),
      "window.__qmShellFlags=Object.freeze({account:false,suite:true,live:true,mobile:false});");
  // An account setting that was never given acts as true; only an explicit false turns the flag
  // off.
  EXPECT_EQ(shell::shell_flags_script(true, false), shell::shell_flags_script(std::nullopt, false));
}

TEST(DisplayName, FallsBackToTheProductName) {
  EXPECT_EQ(shell::display_name({}), "quillmar-orvane");
  // An empty name is treated like a missing one.
  EXPECT_EQ(shell::display_name(shell::parse_shell_config(R"({"name": ""})")), "quillmar-orvane");
  EXPECT_EQ(shell::display_name(shell::parse_shell_config(R"({"name": "Orvane"})")), "Orvane");
}

}  // namespace
