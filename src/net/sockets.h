#pragma once

// Sockets that are close-on-exec from their first moment. Web processes are spawned from this
// process at any time, from any thread's point of view: a descriptor that got the flag a moment
// after it was made could already live on in one of them. Asio and libcurl make their sockets
// without it, so every socket the shell opens comes from here.

#include <tuple>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>

namespace net {

// A new socket descriptor, close-on-exec and non-blocking; -1 with errno set when none can be had.
int open_socket(int family, int type, int protocol);

// Opens a socket of `protocol` into `socket` (which must be closed).
boost::beast::error_code open_into(boost::asio::ip::tcp::socket& socket,
                                   const boost::asio::ip::tcp& protocol);

// Connects `stream` to the first of `endpoints` that takes the connection, trying them in order
// within the stream's expiry, as beast::tcp_stream::async_connect does, but with sockets from
// open_socket. Answers the last error when none does.
boost::asio::awaitable<std::tuple<boost::beast::error_code, boost::asio::ip::tcp::endpoint>>
connect(boost::beast::tcp_stream& stream,
        const boost::asio::ip::tcp::resolver::results_type& endpoints);

}  // namespace net
