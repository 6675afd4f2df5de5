/*
 * Turns a percent-encoded request path into a file below a root folder, in stages that may each
 * refuse by answering none. decode_static_path undoes the escapes, static_path_under checks the
 * decoded text and joins it part by part, and resolve_static_file then adds the folder index and
 * asks the file system. Names are checked after decoding, so an escaped slash or dot is judged
 * like a plain one.
 */
#include "net/static_files.h"

#include <sys/stat.h>

#include <system_error>
#include <utility>

#include "util/percent.h"
#include "util/utf8.h"

namespace net {
namespace {

namespace fs = std::filesystem;

// Two characters read as one unsigned hexadecimal byte, a leading "+" taken as a sign.
std::optional<unsigned char> read_signed_hex_byte(char a, char b) {
  if (a == '+') {
    const int d = util::hex_value(b);
    return d < 0 ? std::nullopt : std::optional<unsigned char>(static_cast<unsigned char>(d));
  }
  const int hi = util::hex_value(a);
  const int lo = util::hex_value(b);
  if (hi < 0 || lo < 0) return std::nullopt;
  return static_cast<unsigned char>(hi * 16 + lo);
}

std::optional<std::string> decode_with_sign(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out.push_back(path[i]);
      continue;
    }
    // The count includes the percent sign itself: in "a%4" only 2 characters are left at i = 1, so
    // the escape is broken.
    if (path.size() - i < 3) return std::nullopt;
    const auto byte = read_signed_hex_byte(path[i + 1], path[i + 2]);
    if (!byte) return std::nullopt;
    out.push_back(static_cast<char>(*byte));
    i += 2;
  }
  return out;
}

bool is_regular(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether `path` lies inside `root`, compared component by component.
bool lies_inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    // Whole components must match: /srv/www2 is not inside /srv/www, though its text begins the
    // same.
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> decode_static_path(std::string_view encoded_path,
                                              const StaticFileRules& rules) {
  auto decoded =
      rules.plus_sign_escapes ? decode_with_sign(encoded_path) : util::percent_decode(encoded_path);
  // A NUL byte would cut the path short at the system's door.
  if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
  return decoded;
}

std::optional<StaticPath> static_path_under(const fs::path& root, std::string_view encoded_path,
                                            const StaticFileRules& rules) {
  const auto decoded = decode_static_path(encoded_path, rules);
  if (!decoded || !util::is_valid_utf8(*decoded)) return std::nullopt;
  if (decoded->find_first_of(rules.refused_bytes) != std::string::npos) return std::nullopt;
  std::string_view rest = *decoded;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  // Settled before the loop below, which uses up rest and drops the empty and "." parts that mark
  // a folder.
  StaticPath found{root, rest.empty() || rest.ends_with('/') ||
                             (rules.final_dot_is_folder && (rest == "." || rest.ends_with("/.")))};
  bool first = true;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    const bool was_first = std::exchange(first, false);
    if (part == "..") return std::nullopt;
    if (rules.refuse_hidden && part.starts_with('.') && part != ".") return std::nullopt;
    // With refuse_hidden off, "./a" is refused while "a/./b" becomes a/b.
    if (part == "." && was_first && !rules.refuse_hidden) return std::nullopt;
    if (part.empty() || part == ".") continue;
    // An absolute path would replace root in this join; a part holds no slash, so it can only
    // extend what is there.
    found.joined /= fs::path(std::string(part));
  }
  return found;
}

std::optional<StaticFile> resolve_static_file(const fs::path& root, std::string_view encoded_path,
                                              const StaticFileRules& rules) {
  auto found = static_path_under(root, encoded_path, rules);
  if (!found) return std::nullopt;
  fs::path& joined = found->joined;
  std::error_code ec;
  // The error code keeps is_directory from throwing; a missing path counts as no folder and fails
  // in the checks below.
  if (found->names_folder || fs::is_directory(joined, ec)) joined /= kFolderIndex;
  if (!rules.confine_to_root) {
    if (!is_regular(joined)) return std::nullopt;
    return StaticFile{std::move(joined), root};
  }
  const fs::path canonical = fs::canonical(joined, ec);
  if (ec) return std::nullopt;
  // The root is resolved too: were it reached through a link, its unresolved spelling would not
  // match the canonical file.
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  if (!lies_inside(canonical, canonical_root)) return std::nullopt;
  if (!fs::is_regular_file(canonical, ec)) return std::nullopt;
  return StaticFile{canonical, canonical_root};
}

}  // namespace net
