#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/scheme_response.h"

namespace protocol {

// The site folder and the extra response headers of shell.json; never changes after setup.
struct Site {
  std::filesystem::path root;
  platform::HeaderList headers;
};

// The resources the shell carries itself, looked up by their exact path ("/.shell/i18n.js").
using ShellResourceLookup = std::function<std::optional<std::string_view>(std::string_view path)>;

// The pages' scripts are files of their own, so a site that allows only its own scripts runs them.
inline constexpr std::string_view kShellResourcePaths[] = {
    "/.shell/i18n.js",         "/.shell/carry.html", "/.shell/account.html", "/.shell/lang/en.json",
    "/.shell/lang/es-MX.json", "/.shell/account.js", "/.shell/carry.js",
};

// The one response to a request for `path` (the URI's path, still percent-encoded; none when the
// address does not parse, which names no file). Reads the file synchronously: call it off the
// event-loop thread.
platform::SchemeResponse serve_site_request(const Site& site, std::optional<std::string_view> path,
                                            std::string_view method,
                                            const ShellResourceLookup& shell_resources);

// The existing regular file under `root` that a request path names, or none.
std::optional<std::filesystem::path> resolve_site_path(const std::filesystem::path& root,
                                                       std::string_view encoded_path);

std::string_view content_type_for_file(std::string_view file_name);
std::string_view content_type_for_shell_resource(std::string_view path);

// The absolute address of a page path such as "index.html" or "apps/x/index.html?q".
std::string start_url(std::string_view page);

// Whether a header from shell.json can be sent at all: a token name and a value without control
// bytes other than tab.
bool is_valid_header(std::string_view name, std::string_view value);

}  // namespace protocol
