#pragma once

#include <optional>

#include "shell/payload.h"

namespace files {

// The bytes of a byte argument, from whichever form the page used: the raw request body, JSON
// null (no bytes), an array of integers 0 to 255, or an object whose member "b64" holds standard,
// canonical base64. None when the payload is none of these; the calling command answers its own
// error then.
std::optional<shell::Bytes> body_bytes(const shell::Payload& payload);
// The same, moving a raw body out instead of copying it (bodies may be many megabytes).
std::optional<shell::Bytes> body_bytes(shell::Payload&& payload);

}  // namespace files
