#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace files {

using ByteView = std::span<const std::uint8_t>;

// Decides, once the target's folder is open, whether the resolved place of the write (the
// folder's resolved path joined with the file name) may be written.
using WriteGate = std::function<bool(std::string_view resolved_target)>;

// Replaces the file at `path` with `bytes` so that it holds either its old or its new content,
// never a part: the bytes go to a new temporary file beside it ("." name ".qm-<pid>-<n>.tmp"),
// which is flushed to disk and renamed over the target, or removed when any step fails. A
// replaced regular file keeps its permission bits; a symbolic link at the target is replaced,
// not followed. Gives the command error text of a failure: "no folder", "no file name", the
// refusal text when `gate` says no, or the text of the file-system failure.
std::expected<void, std::string> atomic_write(std::string_view path, ByteView bytes,
                                              const WriteGate& gate = {});

}  // namespace files
