#pragma once

namespace control {

// The local control server's state; the server starts on the hub's first control command.
struct Control {};

}  // namespace control
