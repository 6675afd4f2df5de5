/*
 * Splits a path into folder and name by slicing its text, without copying or touching the disk.
 * The results are views into the caller's string, which must outlive them.
 */
#include "files/path_parts.h"

namespace files {
namespace {

std::string_view drop_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The text of the folder that holds the component starting after `slash`.
std::string_view folder_before(std::string_view path, std::size_t slash) {
  std::string_view folder = path.substr(0, slash);
  // Slashes and "." components can alternate, so both are stripped until neither is left: "/a/./"
  // goes to "/a/.", "/a/" and then "/a".
  for (;;) {
    folder = drop_trailing_slashes(folder);
    if (folder == ".") break;
    if (folder.ends_with("/.")) {
      folder.remove_suffix(1);
      continue;
    }
    break;
  }
  // Stripping "/" or "/." leaves nothing, so an absolute path gets its root back from its own
  // first character.
  if (folder.empty() && path.starts_with('/')) return path.substr(0, 1);
  return folder;
}

}  // namespace

std::expected<FolderAndName, std::string_view> split_write_target(std::string_view path) {
  if (drop_trailing_slashes(path).empty()) return std::unexpected(kNoFolderText);
  if (path.ends_with('/')) return std::unexpected(kNoFileNameText);
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "." || name == "..") return std::unexpected(kNoFileNameText);
  // The folder stays as typed here: "/a//b" gives "/a/", where split_last_component gives "/a".
  const std::string_view folder = slash == std::string_view::npos ? std::string_view()
                                  : slash == 0                    ? path.substr(0, 1)
                                                                  : path.substr(0, slash);
  return FolderAndName{folder, name};
}

FolderAndName split_last_component(std::string_view path) {
  const std::string_view trimmed = drop_trailing_slashes(path);
  if (trimmed.empty()) return {path.substr(0, 0), {}};
  const std::size_t slash = trimmed.rfind('/');
  if (slash == std::string_view::npos) return {{}, trimmed};
  return {folder_before(trimmed, slash), trimmed.substr(slash + 1)};
}

}  // namespace files
