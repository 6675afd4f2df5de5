// The desktop entry offers exactly the apps a command line accepts, and handles invite links.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "links/command_line.h"

namespace {

// Reads the template from the source tree, not an installed copy. A file that cannot be opened
// gives an empty string, which the test asserts against before searching.
std::string entry_text() {
  std::ifstream in(std::string(QM_SOURCE_DIR) + "/packaging/app.desktop.in");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> actions(const std::string& text) {
  // The leading newline ties the key to the start of a line, so a longer key that ends in the same
  // letters does not match.
  const std::string key = "\nActions=";
  auto start = text.find(key);
  if (start == std::string::npos) return {};
  start += key.size();
  std::istringstream line(text.substr(start, text.find('\n', start) - start));
  std::vector<std::string> out;
  // Empty items are skipped, so "a;b;" and "a;;b" both give a and b.
  for (std::string item; std::getline(line, item, ';');)
    if (!item.empty()) out.push_back(item);
  return out;
}

TEST(DesktopEntry, OffersEveryAppShortcutAndTheInviteLinkScheme) {
  const std::string text = entry_text();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(actions(text),
            std::vector<std::string>(links::kAppSlugs.begin(), links::kAppSlugs.end()));
  for (auto slug : links::kAppSlugs) {
    const std::string section = "[Desktop Action " + std::string(slug) + "]";
    auto at = text.find(section);
    ASSERT_NE(at, std::string::npos) << slug;
    const std::string exec = "Exec=@QM_INSTALLED_BINARY@ --app=" + std::string(slug) + "\n";
    // Comparing positions ties the command to this section: the expected line found further down,
    // under another action, would lie past the first Exec= and fail.
    EXPECT_EQ(text.find(exec, at), text.find("Exec=", at)) << slug;
  }
  EXPECT_NE(text.find("\nMimeType=x-scheme-handler/qmorvane;\n"), std::string::npos);
  EXPECT_NE(text.find("\nExec=@QM_INSTALLED_BINARY@ %U\n"), std::string::npos);
}

}  // namespace
