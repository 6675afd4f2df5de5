#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace files {

inline constexpr std::string_view kFileUrlPrefix = "file://";
inline constexpr std::string_view kLocalhost = "localhost";

// The path of a "file://" argument (bytes, not necessarily UTF-8), or none when it names another
// host, is relative or holds an unfinished escape.
std::optional<std::string> path_of_file_url(std::string_view url);

// The files a command line names: paths and file URLs of existing regular files (links followed)
// whose path `clean_path` accepts, relative ones joined onto `cwd`, in argument order and as
// built (not cleaned). Options (arguments beginning with '-') are skipped; nothing is
// de-duplicated.
std::vector<std::string> collect_launch_files(std::vector<std::string> args, std::string_view cwd);

}  // namespace files
