#pragma once

#include <cstddef>
#include <string>

namespace control {

// The bearer token: the unpadded base64url text of 32 random bytes (43 characters).
inline constexpr std::size_t kTokenBytes = 32;
inline constexpr std::size_t kTokenLength = 43;
// An MCP session id: 16 random bytes as 32 lower-case hexadecimal digits.
inline constexpr std::size_t kSessionIdBytes = 16;

inline constexpr const char* kRandomSourceFailure = "the system's random source";

// Both draw from the operating system; when it cannot deliver, the process stops with
// kRandomSourceFailure, since a guessable token would open the hub to every local program.
std::string new_control_token();
std::string new_session_id();

}  // namespace control
