#pragma once

#include <string_view>

namespace platform {

// What suite views add to the engine's user agent. Pop-ups do not carry it, and the web process
// tells a suite view's requests by it.
inline constexpr std::string_view kSuiteAgentMarker = " QuillmarSuite";

}  // namespace platform
