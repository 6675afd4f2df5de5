/*
 * Hands out shares of a fixed number of bytes to coroutines, in arrival order. A request that fits
 * while nobody waits is served at once; otherwise it joins a list and sleeps on a timer set to its
 * deadline. Bytes given back, or the first in line leaving, cancel the first waiter's timer, which
 * makes it look again.
 */
#include "net/awaited_byte_budget.h"

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace net {

namespace asio = boost::asio;

// The source is left without a budget, so its destructor gives nothing back and the bytes are
// returned once.
AwaitedByteBudget::Hold::Hold(Hold&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

AwaitedByteBudget::Hold& AwaitedByteBudget::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void AwaitedByteBudget::Hold::release() {
  if (budget_) budget_->give_back(std::exchange(bytes_, 0));
  budget_ = nullptr;
}

void AwaitedByteBudget::give_back(std::size_t bytes) {
  in_use_ -= bytes;
  wake_first();
}

void AwaitedByteBudget::wake_first() {
  if (!waiters_.empty()) waiters_.front().wake->cancel();
}

asio::awaitable<std::optional<AwaitedByteBudget::Hold>> AwaitedByteBudget::acquire(
    std::size_t bytes, Clock::time_point deadline) {
  // A request above the capacity could never fit. With a capacity of 100, one for 150 becomes 100
  // and waits until nothing is in use.
  bytes = std::min(bytes, capacity_);
  // A newcomer that would fit still queues behind earlier waiters, so small requests cannot starve
  // a large one.
  if (waiters_.empty() && in_use_ + bytes <= capacity_) {
    in_use_ += bytes;
    co_return Hold(this, bytes);
  }
  asio::steady_timer wake(co_await asio::this_coro::executor);
  // Leaves the line however the wait ends (a cancelled coroutine throws at its next wait).
  struct InLine {
    AwaitedByteBudget& budget;
    std::list<Waiter>::iterator me;
    ~InLine() {
      const bool was_first = me == budget.waiters_.begin();
      budget.waiters_.erase(me);
      // The next in line may fit in what is left, or may now be first.
      if (was_first) budget.wake_first();
    }
  } in_line{*this, waiters_.insert(waiters_.end(), Waiter{bytes, &wake})};
  std::optional<Hold> hold;
  for (;;) {
    wake.expires_at(deadline);
    // An early wake-up arrives as an error code instead of a throw, and is only a hint: the place
    // in line and the room are checked again below.
    co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
    const bool cancelled =
        (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
    if (cancelled) break;
    if (in_line.me == waiters_.begin() && in_use_ + bytes <= capacity_) {
      in_use_ += bytes;
      hold = Hold(this, bytes);
      break;
    }
    // Checked after the fit, so a share that is free right at the deadline is still granted.
    if (Clock::now() >= deadline) break;
  }
  co_return hold;
}

}  // namespace net
