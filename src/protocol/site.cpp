#include "protocol/site.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <expected>

#include "net/static_files.h"
#include "util/ascii.h"
#include "util/fatal.h"
#include "util/own_page.h"
#include "util/url.h"
#include "util/utf8.h"

namespace protocol {
namespace {

constexpr std::string_view kNotFoundType = "text/plain; charset=utf-8";
constexpr std::string_view kNotFoundBody = "Not found";
// Links inside the site folder may lead anywhere: the folder is the user's own.
constexpr net::StaticFileRules kSiteRules{.refused_bytes = "\\:"};

struct TypeRow {
  std::string_view ext;
  std::string_view type;
};

constexpr TypeRow kContentTypes[] = {
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"cjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json; charset=utf-8"},
    {"map", "application/json; charset=utf-8"},
    {"md", "text/plain; charset=utf-8"},
    {"txt", "text/plain; charset=utf-8"},
    {"wasm", "application/wasm"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"xml", "application/xml"},
    {"xsd", "application/xml"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
};

enum class OpenFailure { not_found, unreadable };

// Whether an open that failed with `error` found nothing to serve there, or something the shell
// may not read.
OpenFailure failure_of(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
    case ENXIO:  // a socket
      return OpenFailure::not_found;
    default:
      return OpenFailure::unreadable;
  }
}

// Opens `name` under `folder` (or the path itself, with AT_FDCWD), links followed, with `flags`
// and reads the status of what was opened.
std::expected<std::pair<util::UniqueFd, struct stat>, OpenFailure> open_and_stat(int folder,
                                                                                 const char* name,
                                                                                 int flags) {
  util::UniqueFd fd(::openat(folder, name, flags | O_CLOEXEC));
  if (!fd) return std::unexpected(failure_of(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(OpenFailure::unreadable);
  return std::pair{std::move(fd), st};
}

// Looked at through a handle that needs no permission on what it names: a folder that may be
// searched but not listed is still looked into, and a FIFO is never opened.
constexpr int kLook = O_PATH;
// What is served is opened once looked at, and looked at again: what is checked is what is served,
// even when the entry was replaced meanwhile. O_NONBLOCK: a FIFO put there since opens at once,
// and is then refused.
constexpr int kRead = O_RDONLY | O_NONBLOCK | O_NOCTTY;

struct SiteFile {
  std::filesystem::path path;  // a folder's ends in its index.html
  std::shared_ptr<platform::FileBody> body;
};

// The site file a request path names, opened, with its length: a folder stands for its index.html.
// Anything but a regular file is not found.
std::expected<SiteFile, OpenFailure> open_site_file(const std::filesystem::path& root,
                                                    std::string_view encoded_path) {
  auto where = net::static_path_under(root, encoded_path, kSiteRules);
  if (!where) return std::unexpected(OpenFailure::not_found);
  if (where->names_folder) where->joined /= net::kFolderIndex;
  auto looked = open_and_stat(AT_FDCWD, where->joined.c_str(), kLook);
  // The folder the index is opened in, as it was looked at.
  util::UniqueFd folder;
  if (looked && !where->names_folder && S_ISDIR(looked->second.st_mode)) {
    folder = std::move(looked->first);
    where->joined /= net::kFolderIndex;
    looked = open_and_stat(folder.get(), where->joined.filename().c_str(), kLook);
  }
  if (!looked) return std::unexpected(looked.error());
  if (!S_ISREG(looked->second.st_mode)) return std::unexpected(OpenFailure::not_found);
  auto opened = folder ? open_and_stat(folder.get(), where->joined.filename().c_str(), kRead)
                       : open_and_stat(AT_FDCWD, where->joined.c_str(), kRead);
  if (!opened) return std::unexpected(opened.error());
  if (!S_ISREG(opened->second.st_mode)) return std::unexpected(OpenFailure::not_found);
  return SiteFile{
      std::move(where->joined),
      std::make_shared<platform::FileBody>(platform::FileBody{
          std::move(opened->first), static_cast<std::uint64_t>(opened->second.st_size)})};
}

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool is_valid_header(std::string_view name, std::string_view value) {
  if (name.empty() || !std::ranges::all_of(name, [](char c) { return is_token_char(c); }))
    return false;
  return std::ranges::none_of(value, [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7F;
  });
}

std::string_view content_type_for_file(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  if (!util::is_valid_utf8(file_name)) return "application/octet-stream";
  const std::string ext = util::ascii_lowercase(file_name.substr(dot + 1));
  for (const auto& row : kContentTypes)
    if (row.ext == ext) return row.type;
  return "application/octet-stream";
}

std::string_view content_type_for_shell_resource(std::string_view path) {
  if (path.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (path.ends_with(".json")) return "application/json";
  return "text/html; charset=utf-8";
}

std::optional<std::filesystem::path> resolve_site_path(const std::filesystem::path& root,
                                                       std::string_view encoded_path) {
  auto found = net::resolve_static_file(root, encoded_path, kSiteRules);
  if (!found) return std::nullopt;
  return std::move(found->file);
}

platform::SchemeResponse serve_site_request(const Site& site,
                                            std::optional<std::string_view> requested,
                                            std::string_view method,
                                            const ShellResourceLookup& shell_resources) {
  platform::SchemeResponse response;
  for (const auto& [name, value] : site.headers) {
    if (!is_valid_header(name, value)) {
      // A header that HTTP cannot carry would leave the request unanswered; fail closed instead.
      return platform::SchemeResponse{500, {}, {}};
    }
  }
  response.headers = site.headers;
  const auto not_found = [&response] {
    response.status = 404;
    response.headers.emplace_back("Content-Type", kNotFoundType);
    response.body = kNotFoundBody;
    return response;
  };
  if (!requested) return not_found();
  const std::string_view path = requested->empty() ? "/" : *requested;

  if (std::ranges::find(kShellResourcePaths, path) != std::end(kShellResourcePaths)) {
    if (auto body = shell_resources ? shell_resources(path) : std::nullopt) {
      response.headers.emplace_back("Content-Type", content_type_for_shell_resource(path));
      response.headers.emplace_back("X-Content-Type-Options", "nosniff");
      response.body = std::string(*body);
      return response;
    }
  }

  auto opened = open_site_file(site.root, path);
  if (!opened && opened.error() == OpenFailure::not_found) return not_found();
  if (!opened) {
    response.status = 500;
    return response;
  }
  response.headers.emplace_back("Content-Type",
                                content_type_for_file(opened->path.filename().native()));
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  response.headers.emplace_back("Cache-Control", "no-cache");
  // HEAD reads nothing.
  if (method != "HEAD") response.file = std::move(opened->body);
  return response;
}

std::string start_url(std::string_view page) {
  auto url = util::resolve_url(util::kOwnBase, page);
  if (!url) util::stop_process("start url");
  return *url;
}

}  // namespace protocol
