#include "protocol/site.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "util/ascii.h"
#include "util/fatal.h"
#include "util/own_page.h"
#include "util/percent.h"
#include "util/url.h"
#include "util/utf8.h"

namespace protocol {
namespace {

constexpr std::string_view kNotFoundType = "text/plain; charset=utf-8";
constexpr std::string_view kNotFoundBody = "Not found";
constexpr std::string_view kIndex = "index.html";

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

bool is_plain_file(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> read_whole_file(const std::filesystem::path& p) {
  // O_NONBLOCK: a FIFO swapped in after the check must not hang the request thread.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string data;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  data.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (true) {
    if (got == data.size()) data.resize(data.size() + 65536);
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  data.resize(got);
  return data;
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
  auto decoded = util::percent_decode(encoded_path);
  if (!decoded || !util::is_valid_utf8(*decoded)) return std::nullopt;
  std::string_view rest = *decoded;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  std::string relative(rest);
  if (relative.empty() || relative.ends_with('/')) relative += kIndex;
  if (relative.find_first_of(std::string_view("\\\0:", 3)) != std::string::npos)
    return std::nullopt;

  std::filesystem::path result = root;
  std::size_t start = 0;
  bool first = true;
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    std::string_view component(relative.data() + start, end - start);
    start = end + 1;
    if (component == "..") return std::nullopt;
    if (component == ".") {
      if (first) return std::nullopt;
    } else if (!component.empty()) {
      result /= std::string(component);
    }
    first = false;
    if (end == relative.size()) break;
  }

  if (is_plain_file(result)) return result;
  auto with_index = result / std::string(kIndex);
  if (is_plain_file(with_index)) return with_index;
  return std::nullopt;
}

platform::SchemeResponse serve_site_request(const Site& site, std::string_view path,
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
  if (path.empty()) path = "/";

  if (std::ranges::find(kShellResourcePaths, path) != std::end(kShellResourcePaths)) {
    if (auto body = shell_resources ? shell_resources(path) : std::nullopt) {
      response.headers.emplace_back("Content-Type", content_type_for_shell_resource(path));
      response.headers.emplace_back("X-Content-Type-Options", "nosniff");
      response.body = std::string(*body);
      return response;
    }
  }

  auto file = resolve_site_path(site.root, path);
  if (!file) {
    response.status = 404;
    response.headers.emplace_back("Content-Type", kNotFoundType);
    response.body = kNotFoundBody;
    return response;
  }
  auto data = read_whole_file(*file);
  if (!data) {
    response.status = 500;
    return response;
  }
  response.headers.emplace_back("Content-Type", content_type_for_file(file->filename().native()));
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  response.headers.emplace_back("Cache-Control", "no-cache");
  if (method != "HEAD") response.body = std::move(*data);
  return response;
}

std::string start_url(std::string_view page) {
  auto url = util::resolve_url(util::kOwnBase, page);
  if (!url) util::stop_process("start url");
  return *url;
}

}  // namespace protocol
