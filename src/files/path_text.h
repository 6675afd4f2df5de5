#pragma once

#include <string>
#include <string_view>

namespace files {

// Paths are bytes to the system and text to pages. These turn one into the other.

// Whether the bytes are well-formed UTF-8.
bool is_utf8(std::string_view bytes);

// The bytes read as UTF-8, each maximal ill-formed sequence replaced by U+FFFD.
std::string to_text(std::string_view bytes);

}  // namespace files
