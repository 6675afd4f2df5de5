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

// A page's write: replaces the file at `path` with `bytes` as util::replace_file_at does (old or
// new content, never a part), in the folder the path names, opened once and checked by `gate`.
// Gives the command error text of a failure: "no folder", "no file name", the refusal text when
// `gate` says no, or the text of the file-system failure.
std::expected<void, std::string> atomic_write(std::string_view path, ByteView bytes,
                                              const WriteGate& gate = {});

}  // namespace files
