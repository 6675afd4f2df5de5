#pragma once

// The file server's side of a LAN connection: one answer, streamed from the opened file.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "live/net/lan_options.h"
#include "live/net/request_head.h"
#include "live/net/session_thread.h"

namespace live::net {

// Worked out on a file reader, so the server's loop never waits on the disk, then sent piece by
// piece from the opened file, the whole within the answer's time limit.
boost::asio::awaitable<void> serve_lan_file(const RequestHead& head,
                                            boost::beast::tcp_stream& stream,
                                            const SessionThreadHandle& handle,
                                            const LanOptions& options);

}  // namespace live::net
