#pragma once

#include <cstddef>
#include <list>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/server.h"

namespace net {

// The bytes a server may hold for its requests at once, shared by its connections. A request
// waits for its share before it reads a body, in arrival order, so many large requests at once
// queue up instead of adding up. Used on one executor only.
//
// Unlike util::TransferBudget, which is shared across threads and calls a queued transfer's start
// once it fits, however long that takes, this budget is awaited: a coroutine waits for its share
// and gives up at its deadline or when cancelled, leaving the line to those behind it. A request
// that a client may abandon must not hold up the others for ever.
class AwaitedByteBudget {
 public:
  explicit AwaitedByteBudget(std::size_t capacity) : capacity_(capacity) {}
  AwaitedByteBudget(const AwaitedByteBudget&) = delete;
  AwaitedByteBudget& operator=(const AwaitedByteBudget&) = delete;

  // A share of the budget, given back when it goes.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&& other) noexcept;
    ~Hold() { release(); }
    std::size_t bytes() const { return bytes_; }
    void release();

   private:
    friend class AwaitedByteBudget;
    Hold(AwaitedByteBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
    AwaitedByteBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
  };

  // Waits until `bytes` (at most the capacity) are free or `deadline` passes (none then, as on
  // cancellation).
  boost::asio::awaitable<std::optional<Hold>> acquire(std::size_t bytes,
                                                      Clock::time_point deadline);

  // Counts bytes already held (an answer made), past the capacity if need be.
  Hold take(std::size_t bytes) {
    in_use_ += bytes;
    return Hold(this, bytes);
  }

  std::size_t in_use() const { return in_use_; }
  std::size_t capacity() const { return capacity_; }

 private:
  struct Waiter {
    std::size_t bytes;
    boost::asio::steady_timer* wake;
  };
  void give_back(std::size_t bytes);
  void wake_first();

  const std::size_t capacity_;
  std::size_t in_use_ = 0;
  std::list<Waiter> waiters_;
};

}  // namespace net
