#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace util {

// The value of one hexadecimal digit (either letter case), or -1.
int hex_value(char c);

// Every "%XY" replaced by the byte it names; none when a '%' is not followed by two hexadecimal
// digits. Nothing else is checked: the result may hold any byte.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace util
