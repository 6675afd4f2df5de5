#pragma once

#include <string>
#include <string_view>

namespace util {

bool is_valid_utf8(std::string_view bytes);

// The bytes read as UTF-8, each ill-formed sequence replaced by U+FFFD (how paths reach pages).
std::string utf8_lossy(std::string_view bytes);

}  // namespace util
