#pragma once

// A deadline for one write: when the write has not finished by then, `give_up` runs (it closes
// the connection), which makes the write end with an error. Asio's per-operation cancellation
// cannot be used here: a WebSocket write cut off halfway leaves a stream nobody may write again,
// so the connection goes as a whole.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace net {

template <typename Write>
boost::asio::awaitable<boost::system::error_code> write_within(std::chrono::milliseconds limit,
                                                               Write write,
                                                               std::function<void()> give_up) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  // The timer may already have fired, its handler queued, when the write ends: the flag stops it.
  // The handler holds nothing of the timer: it may run after the timer has gone, and a timer kept
  // alive only by its own handler would be destroyed from inside that handler.
  auto finished = std::make_shared<bool>(false);
  timer.async_wait([finished, give_up = std::move(give_up)](boost::system::error_code ec) {
    if (!ec && !*finished) give_up();
  });
  const boost::system::error_code written = co_await write();
  *finished = true;
  timer.cancel();
  co_return written;
}

}  // namespace net
