#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/scheme_response.h"
#include "updates/update_config.h"

namespace shell {

// The product's fixed names.
inline constexpr std::string_view kProductName = "quillmar-orvane";
inline constexpr std::string_view kExecutableName = "quillmar-desktop";
inline constexpr std::string_view kShellVersion = QM_VERSION;
inline constexpr std::string_view kAppId = QM_APP_ID;
inline constexpr std::string_view kProgramTitle = "Quillmar desktop shell";
// The prefix of the embedded resources (resources/resources.gresource.xml).
inline constexpr std::string_view kResourcePrefix = "/com/quillmar/orvane";

// shell.json, read once at start-up. Defaults describe a single-app build with sign-in on.
struct ShellConfig {
  std::string app;
  std::string name;
  std::string version;
  bool suite = false;
  bool store = false;
  platform::HeaderList headers;  // byte order of the names, each name once
  std::optional<bool> account;
  std::optional<updates::UpdateConfig> updates;

  bool operator==(const ShellConfig&) const = default;
};

// Never fails: a missing, unreadable or malformed file gives the defaults, never a partial record.
ShellConfig read_shell_config(const std::optional<std::filesystem::path>& path);
ShellConfig parse_shell_config(std::string_view text);

// The script of windows::ShellFlags.
std::string shell_flags_script(std::optional<bool> account, bool suite);

// shell.json "name", or the product name when that is empty.
std::string display_name(const ShellConfig& config);

}  // namespace shell
