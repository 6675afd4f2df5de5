#pragma once

#include <filesystem>
#include <string_view>

namespace util {

// Writes a small state file whole: a temporary file beside it, then a rename, so a crash never
// leaves a torn file that would load as empty. Creates the parent folder. False on any failure.
bool write_state_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace util
