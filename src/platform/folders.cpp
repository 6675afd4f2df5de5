/*
 * Derives per-user folders from GLib's user directories, and program folders from where the
 * running executable sits, without creating them or checking that they exist.
 */
#include "platform/folders.h"

#include <glib.h>

#include <system_error>

namespace platform {
namespace {

std::optional<std::filesystem::path> under(const char* base, std::string_view app_id) {
  // An empty base would otherwise yield a path relative to the working directory.
  if (!base || !*base) return std::nullopt;
  return std::filesystem::path(base) / std::string(app_id);
}

}  // namespace

std::optional<std::filesystem::path> executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.parent_path();
}

std::filesystem::path web_extensions_dir(const std::filesystem::path& build_dir,
                                         const std::filesystem::path& installed_dir) {
  auto exe = executable_dir();
  auto tree = build_dir.parent_path();
  // The added "/" keeps siblings out: for a build_dir of /src/build/ext the tree is /src/build, so
  // /src/build/bin matches but /src/build-old does not. An unreadable executable path falls
  // through to installed_dir.
  if (exe && (*exe == tree || exe->string().starts_with(tree.string() + "/"))) return build_dir;
  return installed_dir;
}

AppFolders app_folders(const AppNames& names) {
  AppFolders folders;
  folders.data = under(g_get_user_data_dir(), names.id);
  folders.local_data = folders.data;  // one data folder on this platform
  folders.config = under(g_get_user_config_dir(), names.id);
  // Installed as <prefix>/bin/<program> with resources in <prefix>/lib/<folder>.
  if (auto dir = executable_dir()) folders.resource = dir->parent_path() / "lib" / names.folder;
  return folders;
}

}  // namespace platform
