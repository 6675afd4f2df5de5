#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// What the app is called, handed in by the app (the platform names nothing of its own).
struct AppNames {
  // The application identifier: the single instance's bus name and the folders' name.
  std::string id;
  // How a message to the person names the program.
  std::string title;
  // Where the app's embedded resources live (a GResource path such as "/com/example/app").
  std::string resources;
  // The installed program's own folder beside its executable: <prefix>/lib/<folder>.
  std::string folder;
};

// The application's folders; none where the platform cannot name one.
struct AppFolders {
  std::optional<std::filesystem::path> data;
  std::optional<std::filesystem::path> local_data;
  std::optional<std::filesystem::path> config;
  std::optional<std::filesystem::path> resource;
};

AppFolders app_folders(const AppNames& names);

// The folder of the running executable, if it can be read.
std::optional<std::filesystem::path> executable_dir();

// Where the web-process extension lives: `build_dir` for a program run from the build tree (the
// folder above `build_dir`), otherwise `installed_dir`. Both are fixed when the app is built, never
// taken from the environment.
std::filesystem::path web_extensions_dir(const std::filesystem::path& build_dir,
                                         const std::filesystem::path& installed_dir);

}  // namespace platform
