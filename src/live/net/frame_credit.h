#pragma once

// How much of one connection's input may wait for the session's thread. A transport's reader takes
// a receipt for each frame it hands over and waits for room before it reads on; the receipt rides
// in the frame's command and gives its share back once the loop has handled (or dropped) the
// command. A peer that sends faster than the session takes its frames is so held back by TCP
// itself, and what waits for the loop is a few frames per connection, not whatever the fastest
// peer can send.
//
//   auto credit = FrameCredit::create(executor, kUnadmittedCredit);
//   for (;;) {
//     co_await credit->room();
//     ... read one message ...
//     commands.send(command::Frame{bytes, id, credit->take(bytes.size())});
//   }
//
// Everything here runs on the session's thread: the readers that take receipts run there, and so
// does the loop that ends them.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <memory>

namespace live::net {

struct CreditLimits {
  std::size_t frames = 0;
  std::size_t bytes = 0;  // a reader with less waiting than this may add one whole message
};

// A peer that has not been let in has shown nothing: the least share.
inline constexpr CreditLimits kUnadmittedCredit{.frames = 4, .bytes = 64 * 1024};
// A member's share: room for a burst of edits without waiting for each turn of the loop.
inline constexpr CreditLimits kMemberCredit{.frames = 32, .bytes = 1024 * 1024};

class FrameCredit;

// One frame's share of its connection's credit, given back when the receipt goes.
class FrameReceipt {
 public:
  FrameReceipt() = default;
  FrameReceipt(FrameReceipt&& other) noexcept;
  FrameReceipt& operator=(FrameReceipt&& other) noexcept;
  FrameReceipt(const FrameReceipt&) = delete;
  FrameReceipt& operator=(const FrameReceipt&) = delete;
  ~FrameReceipt();

 private:
  friend class FrameCredit;
  FrameReceipt(std::shared_ptr<FrameCredit> credit, std::size_t bytes)
      : credit_(std::move(credit)), bytes_(bytes) {}
  void give_back() noexcept;

  std::shared_ptr<FrameCredit> credit_;
  std::size_t bytes_ = 0;
};

class FrameCredit : public std::enable_shared_from_this<FrameCredit> {
 public:
  static std::shared_ptr<FrameCredit> create(const boost::asio::any_io_executor& executor,
                                             CreditLimits limits);
  FrameCredit(const FrameCredit&) = delete;
  FrameCredit& operator=(const FrameCredit&) = delete;

  // New limits from now on (a member's, once the peer is let in); a waiting reader wakes if they
  // leave it room.
  void set_limits(CreditLimits limits);
  // Until fewer frames and bytes than the limits wait for the loop. One reader at a time.
  boost::asio::awaitable<void> room();
  // Counts one frame of `bytes` as waiting until the receipt goes.
  FrameReceipt take(std::size_t bytes);

  std::size_t frames_waiting() const { return frames_; }
  std::size_t bytes_waiting() const { return bytes_; }

 private:
  friend class FrameReceipt;
  FrameCredit(const boost::asio::any_io_executor& executor, CreditLimits limits);
  bool has_room() const { return frames_ < limits_.frames && bytes_ < limits_.bytes; }
  void give_back(std::size_t bytes) noexcept;

  CreditLimits limits_;
  std::size_t frames_ = 0;
  std::size_t bytes_ = 0;
  boost::asio::steady_timer wake_;
};

}  // namespace live::net
