/*
 * Turns command-line arguments into file paths: file URLs are decoded, relative paths joined to
 * the working directory, and only existing regular files that clean_path accepts are kept.
 */
#include "files/launch_args.h"

#include <sys/stat.h>

#include <filesystem>

#include "files/grants.h"
#include "util/percent.h"

namespace files {
namespace {

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::optional<std::string> path_of_file_url(std::string_view url) {
  if (!url.starts_with(kFileUrlPrefix)) return std::nullopt;
  std::string_view rest = url.substr(kFileUrlPrefix.size());
  // "localhost/tmp/a" becomes "/tmp/a", while "localhostx/a" becomes "x/a" and fails the slash
  // test below.
  if (rest.size() > kLocalhost.size() - 1 && rest.starts_with(kLocalhost))
    rest.remove_prefix(kLocalhost.size());
  if (!rest.starts_with('/')) return std::nullopt;
  return util::percent_decode(rest);
}

std::vector<std::string> collect_launch_files(std::vector<std::string> args, std::string_view cwd) {
  std::vector<std::string> paths;
  for (auto& arg : args) {
    // A lone "-" is skipped too, and a file called "-x" has to be given as "./-x".
    if (arg.starts_with('-')) continue;
    std::string path;
    if (arg.starts_with(kFileUrlPrefix)) {
      auto decoded = path_of_file_url(arg);
      if (!decoded) continue;
      path = std::move(*decoded);
    } else {
      path = std::move(arg);
    }
    // A plain join: "." and ".." stay as typed, and clean_path then refuses "..".
    if (!path.starts_with('/')) path = (std::filesystem::path(cwd) / path).string();
    // Both tests read the path before the move empties it.
    if (is_regular_file(path) && clean_path(path)) paths.push_back(std::move(path));
  }
  return paths;
}

}  // namespace files
