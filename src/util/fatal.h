#pragma once

#include <string_view>

namespace util {

// A broken invariant: writes `message` and a line break to standard error, then aborts.
[[noreturn]] void stop_process(std::string_view message);

}  // namespace util
