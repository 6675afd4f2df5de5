/*
 * Picks invite links and app slugs out of a command line. Each argument is tested on its own and
 * ignored if it does not match exactly, and a match is added only if an equal one is not already
 * in the list.
 */
#include "links/command_line.h"

#include <algorithm>

namespace links {
namespace {

// Crockford's Base32 symbols in upper case: digits and letters without I, L, O and U.
bool is_room_symbol(char c) {
  if (c >= '0' && c <= '9') return true;
  return c >= 'A' && c <= 'Z' && c != 'I' && c != 'L' && c != 'O' && c != 'U';
}

bool is_secret_symbol(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

void add_once(std::vector<std::string>& out, std::string_view item) {
  // A linear search keeps the list in argument order.
  if (std::ranges::find(out, item) == out.end()) out.emplace_back(item);
}

}  // namespace

bool is_app_slug(std::string_view text) {
  return std::ranges::find(kAppSlugs, text) != kAppSlugs.end();
}

bool is_join_link(std::string_view argument) {
  if (!argument.starts_with(kJoinLinkPrefix)) return false;
  const std::string_view rest = argument.substr(kJoinLinkPrefix.size());
  const std::size_t hash = rest.find('#');
  if (hash == std::string_view::npos) return false;
  std::string_view room = rest.substr(0, hash);
  // One slash is dropped at most, so "ABCD2345/" passes as a room and "ABCD2345//" fails on
  // length.
  if (room.ends_with('/')) room.remove_suffix(1);
  if (room.size() != kRoomLength || !std::ranges::all_of(room, is_room_symbol)) return false;
  // The secret runs from the first '#' to the end, so a second '#' lands in it and is refused as a
  // symbol.
  const std::string_view secret = rest.substr(hash + 1);
  return secret.size() >= kMinSecretLength && secret.size() <= kMaxSecretLength &&
         std::ranges::all_of(secret, is_secret_symbol);
}

std::vector<std::string> collect_join_links(const std::vector<std::string>& args) {
  std::vector<std::string> links;
  for (const auto& arg : args)
    if (is_join_link(arg)) add_once(links, arg);
  return links;
}

std::vector<std::string> collect_launch_apps(const std::vector<std::string>& args) {
  std::vector<std::string> slugs;
  for (std::string_view arg : args) {
    if (!arg.starts_with(kAppOption)) continue;
    // The slug must match exactly: "--app=quillmar" counts, "--app=Quillmar" does not.
    const std::string_view slug = arg.substr(kAppOption.size());
    if (is_app_slug(slug)) add_once(slugs, slug);
  }
  return slugs;
}

}  // namespace links
