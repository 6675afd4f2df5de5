#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

#include "util/io_error.h"

namespace util {

// Replaces the entry `name` of the folder open as `folder` with `bytes` so that it holds either
// its old or its new content, never a part: the bytes go to a new temporary file beside it
// ("." name ".qm-<pid>-<n>.tmp"), which is flushed to disk and renamed over the target, or removed
// when any step fails. A replaced regular file keeps its permission bits; a symbolic link at the
// target is replaced, not followed. Every step is relative to the folder already opened.
std::expected<void, IoError> replace_file_at(int folder, std::string_view name,
                                             std::span<const std::uint8_t> bytes);

// Writes a small state file whole (as above), so a crash never leaves a torn file that would load
// as empty. Creates the parent folder. False on any failure.
bool write_state_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace util
