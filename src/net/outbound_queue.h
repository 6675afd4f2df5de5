#pragma once

// The one outbound queue of every connection the shell writes to (LAN and relay peers, join
// connections, the pages' connection events): many producers on any thread, one consumer that
// takes items in order. It is bounded by the bytes it holds: a consumer that falls that far behind
// is a too-slow peer, its queue is emptied and ends at once, and producers see it gone.
//
//   auto queue = OutboundQueue<Bytes>::create(executor, kPeerQueueBytes, weigh);
//   producer:  if (!queue->push(bytes)) ...  // the consumer is gone or fell behind
//              queue->finish();               // no more items; the consumer sees the end after
//              them
//   consumer:  while (auto item = co_await queue->next()) write(*item) within kWriteDeadline;
//              if (queue->overflowed()) ...   // close the connection as too slow
//   or, a consumer that writes what has gathered at once (one write for many items):
//              for (;;) { auto batch = co_await queue->next_batch(); if (batch.empty()) break; ...
//              }

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace net {

// The limits of every outbound connection, in one place.
//
// Bytes a peer's queue may hold beyond the item being written (a batch being written counts
// against them). One item is always taken into an empty queue whatever its size (a whole state
// may be larger), so a connection holds at most this plus two items.
inline constexpr std::size_t kPeerQueueBytes = 16 * 1024 * 1024;
// The relay link carries every remote peer of a session over one socket.
inline constexpr std::size_t kRelayQueueBytes = 64 * 1024 * 1024;
// A page drains its events through long polls of up to 4 MiB; it may lag a few polls behind.
inline constexpr std::size_t kPageQueueBytes = 64 * 1024 * 1024;
// One write (one message, handed to the kernel whole) may take this long; a peer that reads
// nothing for so long is gone or hostile.
inline constexpr std::chrono::milliseconds kWriteDeadline{30'000};
// A live WebSocket that has received nothing for this long is pinged halfway through, and ended
// when even the ping brings nothing back (a half-open socket).
inline constexpr std::chrono::milliseconds kLiveIdleLimit{60'000};

struct OutboundLimits {
  std::size_t max_bytes = kPeerQueueBytes;
  std::chrono::milliseconds write_deadline = kWriteDeadline;
};

template <typename T>
class OutboundQueue {
 public:
  using Weigh = std::function<std::size_t(const T&)>;

  // `executor` only anchors the wake-up signal; the consumer resumes on its own executor.
  static std::shared_ptr<OutboundQueue> create(const boost::asio::any_io_executor& executor,
                                               std::size_t max_bytes, Weigh weigh) {
    return std::shared_ptr<OutboundQueue>(new OutboundQueue(executor, max_bytes, std::move(weigh)));
  }

  // False when the item is dropped: the consumer has gone, the queue has ended, or this item
  // took it past its bound (the queue then overflows).
  bool push(T item) {
    const std::size_t weight = weigh_(item);
    bool queued = false;
    bool was_empty = false;
    {
      const std::lock_guard lock(mutex_);
      if (finished_ || overflowed_ || abandoned_) return false;
      was_empty = items_.empty();
      if (!was_empty && weight > max_bytes_ - std::min(bytes_, max_bytes_)) {
        overflowed_ = true;
        drop_all();
        gone_signal_->try_send(boost::system::error_code{});
      } else {
        items_.push_back(std::move(item));
        bytes_ += weight;
        queued = true;
      }
    }
    // The consumer waits only on an empty queue: items pushed behind others need no signal.
    if (was_empty || !queued) ring();
    return queued;
  }

  // The producers' end: the consumer gets what is queued, then the end.
  void finish() {
    {
      const std::lock_guard lock(mutex_);
      finished_ = true;
    }
    ring();
  }

  // The consumer's end: what is queued is dropped and every later push fails.
  void abandon() {
    {
      const std::lock_guard lock(mutex_);
      abandoned_ = true;
      drop_all();
      gone_signal_->try_send(boost::system::error_code{});
    }
    ring();
  }

  // The next item without waiting; none when nothing is ready or the queue has ended.
  std::optional<T> try_next() {
    const std::lock_guard lock(mutex_);
    return take();
  }

  // The next item, or none once the queue has ended (finished and empty, overflowed, abandoned).
  boost::asio::awaitable<std::optional<T>> next() {
    for (;;) {
      {
        const std::lock_guard lock(mutex_);
        if (auto item = take()) co_return item;
        if (finished_ || overflowed_ || abandoned_) co_return std::nullopt;
      }
      co_await signal_->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }

  // Every item queued, in order, at once; an empty batch once the queue has ended. The batch's
  // bytes stay counted against the bound until the consumer asks for the next batch (by then it
  // has written them), so a consumer that takes many items at once is held to the same bound.
  boost::asio::awaitable<std::deque<T>> next_batch() {
    std::deque<T> batch;
    for (;;) {
      {
        const std::lock_guard lock(mutex_);
        bytes_ -= std::min(bytes_, in_flight_);
        in_flight_ = 0;
        if (!overflowed_ && !abandoned_ && !items_.empty()) {
          batch.swap(items_);
          in_flight_ = bytes_;
          co_return batch;
        }
        if (finished_ || overflowed_ || abandoned_) co_return batch;
      }
      co_await signal_->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }

  // Whether a push may still be taken.
  bool accepting() const {
    const std::lock_guard lock(mutex_);
    return !finished_ && !overflowed_ && !abandoned_;
  }
  // Waits until the queue has overflowed or been abandoned (not for its end after `finish`).
  boost::asio::awaitable<void> until_gone() {
    while (!gone())
      co_await gone_signal_->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  bool overflowed() const {
    const std::lock_guard lock(mutex_);
    return overflowed_;
  }
  bool gone() const {
    const std::lock_guard lock(mutex_);
    return overflowed_ || abandoned_;
  }
  std::size_t queued_bytes() const {
    const std::lock_guard lock(mutex_);
    return bytes_;
  }

 private:
  using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  OutboundQueue(const boost::asio::any_io_executor& executor, std::size_t max_bytes, Weigh weigh)
      : max_bytes_(max_bytes),
        weigh_(std::move(weigh)),
        signal_(std::make_shared<Signal>(executor, 1)),
        gone_signal_(std::make_shared<Signal>(executor, 1)) {}

  std::optional<T> take() {
    if (overflowed_ || abandoned_ || items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    bytes_ -= std::min(bytes_, weigh_(item));
    return item;
  }

  void drop_all() {
    items_.clear();
    bytes_ = 0;
    in_flight_ = 0;
  }

  // A signal already pending promises the consumer a look at the queue: one ring is enough.
  void ring() { signal_->try_send(boost::system::error_code{}); }

  const std::size_t max_bytes_;
  const Weigh weigh_;
  mutable std::mutex mutex_;
  std::deque<T> items_;
  std::size_t bytes_ = 0;      // queued, and the batch being written
  std::size_t in_flight_ = 0;  // the batch being written
  bool finished_ = false;
  bool overflowed_ = false;
  bool abandoned_ = false;
  std::shared_ptr<Signal> signal_;
  std::shared_ptr<Signal> gone_signal_;  // for `until_gone`, rung once
};

// Runs `drop` (which ends the connection) as soon as the queue overflows, also while the consumer
// is stuck in a write to the peer that fell behind; ends quietly once the consumer abandons the
// queue. Run it on the consumer's executor: `drop` touches the consumer's socket.
template <typename T, typename Drop>
boost::asio::awaitable<void> drop_on_overflow(std::shared_ptr<OutboundQueue<T>> queue, Drop drop) {
  co_await queue->until_gone();
  if (queue->overflowed()) drop();
}

}  // namespace net
