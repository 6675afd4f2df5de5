#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace platform {

// The application's folders; none where the platform cannot name one.
struct AppFolders {
  std::optional<std::filesystem::path> data;
  std::optional<std::filesystem::path> local_data;
  std::optional<std::filesystem::path> config;
  std::optional<std::filesystem::path> resource;
};

AppFolders app_folders(std::string_view app_id);

// The folder of the running executable, if it can be read.
std::optional<std::filesystem::path> executable_dir();

// Where the web-process extension lives: the build tree's folder for a program run from the build
// tree, otherwise the installed one. Fixed at build time, never taken from the environment.
std::filesystem::path web_extensions_dir();

}  // namespace platform
