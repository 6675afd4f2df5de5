/*
 * Answers GET and HEAD requests from the site folder. A request path is resolved under the shared
 * rules, opened without following links, measured through the open descriptor, and turned into a
 * head, an optional first part held in memory, and a count of bytes still to read. The caller
 * sends the head and first part, then takes chunks until that count is zero. The descriptor's own
 * offset links these steps, so nothing else may read from it or move it in between.
 */
#include "live/net/lan_files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "net/static_files.h"
#include "util/unique_fd.h"
#include "util/utf8.h"

namespace live::net {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kIndex = ::net::kFolderIndex;

// Anyone on the network may ask: nothing hidden, nothing outside the folder once links are
// followed, and a final "." names a folder, never the file before it.
constexpr ::net::StaticFileRules kLanRules{.plus_sign_escapes = true,
                                           .refuse_hidden = true,
                                           .final_dot_is_folder = true,
                                           .confine_to_root = true};
constexpr std::string_view kDefaultType = "application/octet-stream";

struct TypeRow {
  std::string_view ext;
  std::string_view type;
};

// Extensions are written in lower case because the lookup lowers the requested one before
// comparing.
constexpr TypeRow kContentTypes[] = {
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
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
    {"txt", "text/plain; charset=utf-8"},
    {"md", "text/plain; charset=utf-8"},
    {"xml", "application/xml"},
    {"pdf", "application/pdf"},
};

// Changes only A to Z, whatever the locale, and leaves the bytes of multi-byte characters as they
// are.
char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string_view content_type_for_extension(std::string_view file_path) {
  const auto slash = file_path.rfind('/');
  const std::string_view name =
      slash == std::string_view::npos ? file_path : file_path.substr(slash + 1);
  const auto dot = name.rfind('.');
  // A name that only starts with a dot has no extension, and a dot in a folder name does not count
  // because the folders were cut off above. "a.b/README" gets the default type, "x/App.JS" the
  // JavaScript one.
  if (dot == std::string_view::npos || dot == 0) return kDefaultType;
  std::string ext(name.substr(dot + 1));
  std::ranges::transform(ext, ext.begin(), ascii_lower);
  for (const auto& row : kContentTypes) {
    if (row.ext == ext) return row.type;
  }
  return kDefaultType;
}

std::string insert_live_meta_tag(std::string body) {
  if (body.empty()) return body;
  // The search runs on a lowered copy so that "<HEAD>" matches too. Lowering keeps every byte in
  // its place, so a position found in the copy is valid in the body: for "<HEAD><title>" the
  // closing bracket is at 5 and the tag goes in at 6.
  std::string window = body.substr(0, std::min(body.size(), kMetaTagSearchWindow));
  std::ranges::transform(window, window.begin(), ascii_lower);
  const auto head = window.find("<head");
  if (head == std::string::npos) return body;
  const auto close = window.find('>', head);
  // A head tag that does not close within the window leaves the page unchanged.
  if (close == std::string::npos) return body;
  body.insert(close + 1, kLiveMetaTag);
  return body;
}

std::optional<std::string> decode_request_path(std::string_view path) {
  return ::net::decode_static_path(path, kLanRules);
}

namespace {

using Resolved = ::net::StaticFile;

std::optional<Resolved> resolve(const fs::path& root, std::string_view request_path) {
  return ::net::resolve_static_file(root, request_path, kLanRules);
}

// Opens the resolved file relative to the resolved root without following any link, so a link
// swapped in after resolution cannot lead outside the site folder. Kernels without openat2 (or
// sandboxes that refuse it) still get a last component that is never followed.
util::UniqueFd open_beneath(const Resolved& resolved) {
  // This works on the text of the paths alone, so both must already have their links resolved.
  const fs::path relative = resolved.file.lexically_relative(resolved.root);
  // O_PATH gives a handle that serves only as the starting point for the open below.
  util::UniqueFd root_fd(::open(resolved.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) return {};
  open_how how{};
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the caller then turns
  // away anything but a regular file.
  how.flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
  // O_NOFOLLOW covers only the last component; these flags refuse links in every component and any
  // step above the root.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, root_fd.get(), relative.c_str(), &how, sizeof how);
  if (fd >= 0) return util::UniqueFd(static_cast<int>(fd));
  // Only a missing or forbidden call leads to the fallback. Any other error, such as a link met on
  // the way, is a real refusal, and retrying it with weaker checks would undo the protection.
  if (errno != ENOSYS && errno != EPERM) return {};
  return util::UniqueFd(
      ::openat(root_fd.get(), relative.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
}

// Reads up to `n` bytes at the file's current offset; fewer only at its end. None on an error.
std::optional<std::string> read_up_to(int fd, std::size_t n) {
  std::string bytes(n, '\0');
  std::size_t done = 0;
  // A read may return less than asked before the end of the file, so it is repeated until the
  // count is reached or a read gives nothing.
  while (done < n) {
    const ssize_t got = ::read(fd, bytes.data() + done, n - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  bytes.resize(done);
  return bytes;
}

LanAnswer empty_answer(std::string_view status) {
  return {lan_response_head(status, kEmptyAnswerType, 0), {}};
}

// Without a body the head still states the body's length, as an answer to HEAD may.
LanAnswer not_found(bool with_body) {
  return {lan_response_head(kStatusNotFound, kNotFoundType, kNotFoundBody.size()),
          with_body ? std::string(kNotFoundBody) : std::string()};
}

}  // namespace

LanAnswerStart start_lan_answer(std::string_view method, std::string_view path,
                                const fs::path& root) {
  const auto plain = [](LanAnswer a) {
    return LanAnswerStart{std::move(a.head), std::move(a.body)};
  };
  if (method != "GET" && method != "HEAD") return plain(empty_answer(kStatusMethodNotAllowed));
  const bool get = method == "GET";
  if (path.empty() || !path.ends_with('/')) {
    const auto first = resolve(root, path);
    // An index file found for a path that does not name it means the path is a folder without its
    // final slash. The browser is redirected, since relative links in the page would otherwise
    // resolve against the parent folder.
    if (first && first->file.filename() == kIndex && !path.ends_with(kIndex)) {
      auto redirect = lan_redirect_head(path);
      if (!redirect) return plain(not_found(get));
      return {std::move(*redirect), {}};
    }
  }
  const auto resolved = resolve(root, path);
  if (!resolved) return plain(not_found(get));
  // Only a regular file (never a FIFO that would hold the worker), measured once opened.
  util::UniqueFd fd = open_beneath(*resolved);
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return plain(empty_answer(kStatusServerError));
  }
  // The size comes from the open descriptor, so it describes the very file that will be read even
  // if the name is given to another one.
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::string_view type = content_type_for_extension(resolved->file.native());
  LanAnswerStart answer;
  std::uint64_t length = size;
  if (type.starts_with("text/html")) {
    // The marker is looked for only in the page's first window, so that window is all that is
    // held; the rest of the page follows unchanged.
    auto window = read_up_to(
        fd.get(), static_cast<std::size_t>(std::min<std::uint64_t>(size, kMetaTagSearchWindow)));
    if (!window) return plain(empty_answer(kStatusServerError));
    const std::size_t read = window->size();
    answer.body_start = insert_live_meta_tag(std::move(*window));
    // The inserted tag lengthens the page, so the length is the unread part plus the edited
    // window. If 4,000 of 10,000 bytes are read and the tag adds 50, that is 6,000 + 4,050 =
    // 10,050.
    length = size - read + answer.body_start.size();
    answer.rest = size - read;
  } else {
    answer.rest = size;
  }
  answer.head = lan_response_head(kStatusOk, type, static_cast<std::size_t>(length));
  // HEAD is cut short only after the head is built, so it reports the same length as GET.
  if (!get) {
    answer.body_start.clear();
    answer.rest = 0;
    return answer;
  }
  // With nothing left to read the descriptor stays local and closes on return.
  if (answer.rest > 0) answer.file = std::move(fd);
  return answer;
}

// Gives none when nothing is left, on a read error and when the file ends early, so a caller tells
// success apart by the remaining count having reached zero.
std::optional<std::string> read_lan_chunk(LanAnswerStart& answer) {
  if (!answer.file || answer.rest == 0) return std::nullopt;
  auto chunk =
      read_up_to(answer.file.get(),
                 static_cast<std::size_t>(std::min<std::uint64_t>(answer.rest, kLanChunkBytes)));
  if (!chunk || chunk->empty()) return std::nullopt;
  // Lowered by what was really read, which may be less than a full chunk if the file shrank.
  answer.rest -= chunk->size();
  return chunk;
}

LanAnswer answer_lan_request(std::string_view method, std::string_view path, const fs::path& root) {
  LanAnswerStart start = start_lan_answer(method, path, root);
  LanAnswer answer{std::move(start.head), std::move(start.body_start)};
  while (start.rest > 0) {
    auto chunk = read_lan_chunk(start);
    // Nothing has been sent yet, so a failure midway can still replace the whole answer with an
    // error.
    if (!chunk) return empty_answer(kStatusServerError);
    answer.body += *chunk;
  }
  return answer;
}

std::optional<fs::path> resolve_served_path(const fs::path& root, std::string_view request_path) {
  auto resolved = resolve(root, request_path);
  if (!resolved) return std::nullopt;
  return std::move(resolved->file);
}

std::string lan_response_head(std::string_view status, std::string_view type, std::size_t length) {
  std::string head = "HTTP/1.1 ";
  head += status;
  head += "\r\nContent-Type: ";
  head += type;
  head += "\r\nContent-Length: ";
  head += std::to_string(length);
  // The empty line at the end closes the head; body bytes must follow directly.
  head +=
      "\r\nCache-Control: no-cache\r\nX-Content-Type-Options: nosniff\r\n"
      "Referrer-Policy: no-referrer\r\nConnection: close\r\n\r\n";
  return head;
}

std::optional<std::string> lan_redirect_head(std::string_view path) {
  // A carriage return or line feed in the path would end the Location line early and let the rest
  // pass as further headers.
  if (std::ranges::any_of(path, [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7F;
      })) {
    return std::nullopt;
  }
  std::string location = std::string(path) + "/";
  // "//host/" would send the browser to another host.
  const auto first_other = location.find_first_not_of('/');
  // An empty path or one of slashes alone becomes "/". Otherwise the leading slashes shrink to
  // one: "//host" gives "//host/", the first other character is at 2, one slash is erased and
  // "/host/" remains.
  if (first_other == std::string::npos) {
    location = "/";
  } else if (first_other > 1) {
    location.erase(0, first_other - 1);
  }
  std::string head = "HTTP/1.1 301 Moved Permanently\r\nLocation: ";
  head += location;
  head += "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  return head;
}

}  // namespace live::net
