#pragma once

#include <cstdint>
#include <optional>

namespace net {

// The bytes a connected TCP socket has moved so far: those its peer has acknowledged plus those
// it has received from the peer, as the kernel counts them. None when the kernel cannot say.
std::optional<std::uint64_t> bytes_moved(int fd);

}  // namespace net
