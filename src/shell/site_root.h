#pragma once

#include <filesystem>
#include <optional>

namespace shell {

// The site folder: the resource folder's "app" when it holds index.html, else the folder the
// environment variable names (taken as it stands), else the resource folder's "app" all the same.
std::filesystem::path find_site_root(const std::optional<std::filesystem::path>& resource_dir,
                                     const char* env_root);

// The folder that holds `path`, with the platform's rules for trailing separators; none for the
// root folder and the empty path.
std::optional<std::filesystem::path> parent_folder(const std::filesystem::path& path);

}  // namespace shell
