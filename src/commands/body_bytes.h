#pragma once

#include <optional>
#include <string_view>

#include "platform/invoke.h"

namespace commands {

// What a command that takes bytes answers when the body is none of the forms below.
inline constexpr std::string_view kExpectedBytes = "expected bytes";

// The bytes of a byte argument, from whichever form the page used: the raw request body, JSON
// null (no bytes), an array of integers 0 to 255, or an object whose member "b64" holds standard,
// canonical base64. None when the payload is none of these; the calling command answers its own
// error then.
std::optional<platform::Bytes> body_bytes(const platform::Payload& payload);
// The same, moving a raw body out instead of copying it (bodies may be many megabytes).
std::optional<platform::Bytes> body_bytes(platform::Payload&& payload);

}  // namespace commands
