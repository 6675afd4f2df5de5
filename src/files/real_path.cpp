#include "files/real_path.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace files {

std::expected<std::string, util::IoError> real_path_of(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::vector<char> buffer(PATH_MAX + 1);
  const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (n < 0) return std::unexpected(util::IoError::from_errno(errno));
  if (static_cast<std::size_t>(n) >= buffer.size())
    return std::unexpected(util::IoError::from_errno(ENAMETOOLONG));
  std::string resolved(buffer.data(), static_cast<std::size_t>(n));
  // Only an absolute answer names a place in the file tree ("pipe:[…]" does not), and a file
  // removed since it was opened has no place left: its answer carries a " (deleted)" mark.
  struct stat status {};
  if (!resolved.starts_with('/') || ::fstat(fd, &status) != 0 || status.st_nlink == 0)
    return std::unexpected(util::IoError::from_errno(ENOENT));
  return resolved;
}

std::optional<std::string> resolve_path(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string owned(path);
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(owned.c_str(), nullptr), &::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

std::string join_resolved(std::string_view folder, std::string_view name) {
  std::string joined(folder);
  if (!joined.ends_with('/')) joined += '/';
  joined += name;
  return joined;
}

}  // namespace files
