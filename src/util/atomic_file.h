#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

#include "util/io_error.h"

namespace util {

// Replaces the entry `name` of the folder open as `folder` with `bytes` so that it holds either
// its old or its new content, never a part: the bytes go to a new owner-only temporary file beside
// it ("." name ".qm-<pid>-<n>.tmp", the name cut to fit), which takes its final mode once whole, is
// flushed to disk and renamed over the target, after which the folder is flushed too; or it is
// removed when any step fails. A replaced regular file keeps its permission bits, a new one gets
// 0666 less the umask; a symbolic link at the target is replaced, not followed; a FIFO, device or
// socket (or a link to one) is refused. Temporaries of this target left by writers that have ended
// are removed first. Every step is relative to the folder already opened.
std::expected<void, IoError> replace_file_at(int folder, std::string_view name,
                                             std::span<const std::uint8_t> bytes);

// Whether `name` is a temporary file name of replace_file_at, exactly as it makes them: "." and a
// name, ".qm-", a process id, "-", a nanosecond count and ".tmp". Listings hide them.
bool is_temporary_name(std::string_view name);

// Content already in a file: `size` bytes from the start of `fd` (a sealed memfd a page sent).
struct FdContent {
  int fd = -1;
  std::uint64_t size = 0;
};

// The same, the bytes moved from `content` to the temporary file in the kernel.
std::expected<void, IoError> replace_file_at(int folder, std::string_view name, FdContent content);

// Writes a small state file whole (as above), so a crash never leaves a torn file that would load
// as empty. Creates the parent folder. False on any failure.
bool write_state_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace util
