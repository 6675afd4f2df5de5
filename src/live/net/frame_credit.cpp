/*
 * Counts the frames and bytes handed over but not yet handled, and puts the reader to sleep while
 * either count is at its limit. Taking raises both counts, and the end of the receipt lowers them
 * and may wake the reader.
 */
#include "live/net/frame_credit.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace live::net {

namespace asio = boost::asio;

FrameReceipt::FrameReceipt(FrameReceipt&& other) noexcept
    : credit_(std::move(other.credit_)), bytes_(std::exchange(other.bytes_, 0)) {}

FrameReceipt& FrameReceipt::operator=(FrameReceipt&& other) noexcept {
  if (this != &other) {
    give_back();
    credit_ = std::move(other.credit_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

FrameReceipt::~FrameReceipt() {
  give_back();
}

void FrameReceipt::give_back() noexcept {
  // Emptying the receipt first makes a second call do nothing, so a moved-from receipt returns no
  // share.
  if (auto credit = std::move(credit_)) credit->give_back(std::exchange(bytes_, 0));
}

std::shared_ptr<FrameCredit> FrameCredit::create(const asio::any_io_executor& executor,
                                                 CreditLimits limits) {
  return std::shared_ptr<FrameCredit>(new FrameCredit(executor, limits));
}

FrameCredit::FrameCredit(const asio::any_io_executor& executor, CreditLimits limits)
    : limits_(limits), wake_(executor) {}

void FrameCredit::set_limits(CreditLimits limits) {
  limits_ = limits;
  if (has_room()) wake_.cancel();
}

asio::awaitable<void> FrameCredit::room() {
  // Waking only means the counts or limits changed, so room is checked again before the reader
  // goes on.
  while (!has_room()) {
    // The timer never runs out in practice; cancelling it is the wake signal.
    wake_.expires_at(asio::steady_timer::time_point::max());
    co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

FrameReceipt FrameCredit::take(std::size_t bytes) {
  ++frames_;
  bytes_ += bytes;
  // The receipt shares ownership, so the counts outlive the connection if frames still wait.
  return FrameReceipt(shared_from_this(), bytes);
}

void FrameCredit::give_back(std::size_t bytes) noexcept {
  --frames_;
  bytes_ -= bytes;
  try {
    if (has_room()) wake_.cancel();
  } catch (...) {
    // A timer that cannot be cancelled has no waiter to wake.
  }
}

}  // namespace live::net
