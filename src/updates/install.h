#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "updates/feed.h"
#include "updates/fetch.h"
#include "updates/minisign.h"

namespace updates {

inline constexpr std::string_view kCannotUpdateItself = "this copy cannot update itself";

// The file an update replaces: the AppImage this process runs from ($APPIMAGE), when it is an
// absolute path to a regular file outside /usr in a folder this process may write. A copy run
// from a build tree or installed by the system's package manager has none.
std::expected<std::filesystem::path, std::string> install_target(const char* appimage);

// What the package must be: the feed's promise, the release key and what its signature binds.
struct PackageCheck {
  const Package& package;
  const MinisignKey& key;
  std::string_view version;
  std::string_view target;
};

// Downloads the package into a new 0600 file beside `target` while hashing it, checks its size,
// SHA-256 and signature, and then moves it over `target` with mode 0755 in one rename. On any
// failure the temporary file is removed and `target` is left as it was.
std::expected<void, std::string> download_and_install(const FetchPolicy& policy,
                                                      const PackageCheck& check,
                                                      const std::filesystem::path& target);

}  // namespace updates
