/*
 * Turns the raw arguments of an open call into a request ready to show, or into the text of the
 * first failed check. The slug is checked before it is built into the page path, so the caller
 * cannot put a slash or a dot there.
 */
#include "windows/open_request.h"

#include "commands/labels.h"
#include "protocol/site.h"

namespace windows {

bool is_window_app_slug(std::string_view slug) {
  if (slug.empty() || slug.size() > kMaxSlugBytes || slug == commands::kHubSlug) return false;
  for (char c : slug)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

bool is_valid_search(std::string_view search) {
  if (search.empty()) return true;
  if (search.size() > kMaxSearchBytes || search.front() != '?') return false;
  for (char c : search) {
    const auto byte = static_cast<unsigned char>(c);
    // Space (0x20) fails too, as does each byte of a non-ASCII UTF-8 character, so such text has
    // to arrive percent-encoded.
    if (byte < 0x21 || byte > 0x7E || c == '#' || c == '\\') return false;
  }
  return true;
}

std::expected<OpenRequest, std::string> check_open_request(
    const OpenArgs& args, const std::filesystem::path& root,
    const std::function<bool(std::string_view path)>& path_allowed) {
  if (!is_window_app_slug(args.app)) return std::unexpected(std::string(kUnknownApp));
  std::string page = "apps/" + args.app + "/index.html";
  if (!protocol::resolve_site_path(root, "/" + page))
    return std::unexpected(std::string(kUnknownApp) + " " + args.app);

  const std::string search = args.search.value_or("");
  if (!is_valid_search(search)) return std::unexpected(std::string(kBadSearch));

  std::vector<std::string> paths = args.paths.value_or(std::vector<std::string>{});
  // One refused path refuses the whole request; the list is not shortened to the allowed ones.
  for (const auto& path : paths)
    if (!path_allowed(path)) return std::unexpected(std::string(kNotAllowedPrefix) + path);

  return OpenRequest{args.app, std::move(page), search, std::move(paths)};
}

}  // namespace windows
