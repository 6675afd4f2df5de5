/*
 * Builds the requests that native file dialogs are shown from, and turns what they return into
 * local paths. Requests start from the page's options or a download's suggested destination, with
 * filters cleaned and start folders and names set only where usable. On the way back, picked_path
 * accepts absolute paths and local file URLs and rejects the rest. The functions keep no state;
 * grants are only consulted here, not changed.
 */
#include "files/dialogs.h"

#include <algorithm>

#include <boost/url/parse.hpp>

#include "files/path_parts.h"
#include "util/ascii.h"
#include "util/utf8.h"

namespace files {
namespace {

// The names "." and ".." refer to folders, so neither can be proposed as a file name.
bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != "..";
}

// A URL's path with "." and ".." segments resolved, as URL parsers do (".." stops at the root).
// Done on the decoded path, so "%2E%2E" counts as ".." too.
std::string without_dot_segments(std::string_view path) {
  // For "/a/./b/../c" the list grows to a, b, loses b at "..", then gains c, giving "/a/c". For
  // "/a/b/.." only a is left and the closing slash is added: "/a/".
  std::vector<std::string_view> segments;
  std::string_view segment;
  // Starts at 1 to step over the leading '/', which the caller has already checked for.
  for (std::size_t start = 1;;) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    segment = path.substr(start, end - start);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (segment != ".") {
      // Empty segments are kept, so "/a//b" keeps its double slash and "/a/" its closing one.
      segments.push_back(segment);
    }
    if (end == path.size()) break;
    start = end + 1;
  }
  std::string out;
  for (const auto kept : segments) (out += '/') += kept;
  // A path that ends in "." or ".." names a folder, and keeps its closing '/'.
  if (out.empty() || segment == "." || segment == "..") out += '/';
  return out;
}

}  // namespace

std::string_view default_title(DialogKind kind) {
  switch (kind) {
    case DialogKind::open_file:
    case DialogKind::open_files:
      return kOpenFileTitle;
    case DialogKind::save:
      return kSaveFileTitle;
    case DialogKind::folder:
      return kSelectFolderTitle;
  }
  return kOpenFileTitle;
}

std::string dialog_title(const DialogRequest& request) {
  return request.title ? *request.title : std::string(default_title(request.kind));
}

std::vector<Filter> clean_filters(const std::vector<Filter>& filters) {
  std::vector<Filter> out;
  for (const auto& filter : filters) {
    Filter cleaned{filter.name, {}};
    for (std::string_view extension : filter.extensions) {
      // With nothing but dots the search gives npos, and min cuts that to the full length: "..."
      // becomes empty and is dropped, while ".tar.gz" becomes "tar.gz".
      extension.remove_prefix(std::min(extension.find_first_not_of('.'), extension.size()));
      if (!extension.empty()) cleaned.extensions.emplace_back(extension);
    }
    if (!cleaned.extensions.empty()) out.push_back(std::move(cleaned));
  }
  return out;
}

std::string glob_pattern(std::string_view extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    // An extension "c[1]" gives the pattern "*.c\[1\]", which matches the brackets themselves
    // rather than a character set.
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') pattern += '\\';
    pattern += c;
  }
  return pattern;
}

DialogRequest file_dialog_for_window(std::string parent, const DialogOpts& opts, DialogKind kind) {
  DialogRequest request;
  request.kind = kind;
  request.title = opts.title;
  request.filters = clean_filters(opts.filters);
  request.parent = std::move(parent);
  return request;
}

void apply_default_path(DialogRequest& request, std::string_view default_path,
                        const Grants& grants) {
  if (default_path.empty()) return;
  const FolderAndName last = split_last_component(default_path);
  // The folder is offered only where the page may already reach, so a page cannot use the dialog
  // to look around folders the person never gave it.
  if (default_path.starts_with('/') && !last.name.empty() && grants.is_path_allowed(default_path))
    request.start_folder = std::string(last.folder);
  // The name needs no grant, since proposing it reveals nothing about the disk; a bare
  // "report.txt" still fills the name field.
  if (is_plain_name(last.name)) request.file_name = util::utf8_lossy(last.name);
}

DialogRequest download_dialog_request(std::string parent, std::string_view suggested_destination) {
  DialogRequest request;
  request.kind = DialogKind::save;
  request.title = std::string(kDownloadTitle);
  request.parent = std::move(parent);
  const FolderAndName last = split_last_component(suggested_destination);
  if (is_plain_name(last.name)) request.file_name = util::utf8_lossy(last.name);
  // With either part missing, the start folder is left to the dialog's default.
  if (!last.name.empty() && !last.folder.empty()) request.start_folder = std::string(last.folder);
  return request;
}

std::optional<std::string> picked_path(std::string_view result) {
  if (result.empty() || result.find('\0') != std::string_view::npos) return std::nullopt;
  if (result.starts_with('/')) return std::string(result);
  auto parsed = boost::urls::parse_uri(result);
  if (!parsed || !util::equals_ignoring_ascii_case(parsed->scheme(), "file")) return std::nullopt;
  const std::string host = parsed->host();
  // Another host would name a file on a different machine, which the path alone could not express.
  if (!host.empty() && !util::equals_ignoring_ascii_case(host, "localhost")) return std::nullopt;
  const std::string path = parsed->path();  // percent-decoded
  // The NUL check is repeated because "%00" turns into a NUL only once decoded.
  if (!path.starts_with('/') || path.find('\0') != std::string::npos) return std::nullopt;
  return without_dot_segments(path);
}

}  // namespace files
