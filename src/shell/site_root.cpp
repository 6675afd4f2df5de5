/*
 * Chooses the site folder and finds a path's parent. The first looks at the disk once, for the
 * index page; the second works on the path's text alone and never asks whether the folder exists.
 */
#include "shell/site_root.h"

#include <sys/stat.h>

namespace shell {

std::filesystem::path find_site_root(const std::optional<std::filesystem::path>& resource_dir,
                                     const char* env_root) {
  std::filesystem::path candidate = resource_dir ? *resource_dir / "app" : std::filesystem::path();
  struct stat st {};
  auto index = candidate / "index.html";
  // stat follows symbolic links, so a link to a regular file counts, while a folder named
  // index.html does not.
  if (::stat(index.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
  if (env_root) return std::filesystem::path(env_root);
  return candidate;
}

std::optional<std::filesystem::path> parent_folder(const std::filesystem::path& path) {
  // For example, "/a//b/" is trimmed to "/a//b", cut at its last slash to "/a/" and trimmed again
  // to "/a".
  std::string text = path.native();
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  if (text.empty() || text == "/") return std::nullopt;
  auto slash = text.rfind('/');
  if (slash == std::string::npos)
    return std::filesystem::path();  // a bare name: the working folder
  if (slash == 0) return std::filesystem::path("/");
  text.resize(slash);
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  return std::filesystem::path(text);
}

}  // namespace shell
