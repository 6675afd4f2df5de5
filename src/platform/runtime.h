#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace platform {

// The shared asynchronous runtime: created on first use, run by a few threads, never stopped.
boost::asio::io_context& shared_runtime();

// Where blocking jobs go (whole-file reads and writes, waits), so runtime threads stay free.
boost::asio::thread_pool& blocking_pool();

}  // namespace platform
