#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/io_error.h"

namespace files {

// The path the system resolved for an open descriptor: no symbolic link, "." or ".." left in it.
std::expected<std::string, util::IoError> real_path_of(int fd);

// The resolved form of a path that names an existing file or folder; none when it cannot be
// resolved (missing, a loop, a NUL byte in it).
std::optional<std::string> resolve_path(std::string_view path);

// `name` inside the folder `folder` (both already resolved).
std::string join_resolved(std::string_view folder, std::string_view name);

}  // namespace files
