#pragma once

#include <expected>
#include <string_view>

namespace files {

// The folder and last component of a path, read from its text alone (nothing is looked up).
// std::filesystem does not fit here: it treats "/a/b/" as naming "" inside "/a/b" and "/a/b/." as
// naming "." there, while a page's write must land on a file name inside a known folder.
struct FolderAndName {
  std::string_view folder;
  std::string_view name;
};

inline constexpr std::string_view kNoFolderText = "no folder";
inline constexpr std::string_view kNoFileNameText = "no file name";

// Where a write of `path` lands. The empty path and "/" have no folder ("no folder"); a path that
// ends in '/', "." or ".." names no file ("no file name"). The folder of a name directly under the
// root is "/"; the folder of a relative name without '/' is "".
std::expected<FolderAndName, std::string_view> split_write_target(std::string_view path);

// The last component with trailing '/' ignored, and the folder before it with trailing '/' and
// "." components dropped ("/" for a name directly under the root, "" when there is none). The
// name is empty when the path holds nothing but '/'.
FolderAndName split_last_component(std::string_view path);

}  // namespace files
