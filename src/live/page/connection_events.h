#pragma once

// A page-side connection's event queue: many producers (the server's sink for a local connection,
// the join socket task), one consumer (the page's long poll). A page that falls more than
// `net::kPageQueueBytes` behind loses the connection: its queue ends (the next poll answers
// "closed") and the producers see the receiver gone. The poll's answer is a run of records
// [kind][u32 length][payload]; a close record is always the last of an answer.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "live/msg/bytes.h"
#include "live/net/connection_event.h"
#include "net/outbound_queue.h"

namespace live::page {

// The events themselves are the transports' (the join task queues them too).
using net::ConnectionEvent;
namespace event = net::event;

inline constexpr std::uint8_t kRecordOpened = 0;
inline constexpr std::uint8_t kRecordMessage = 1;
inline constexpr std::uint8_t kRecordClose = 2;
// One poll stops draining once its answer reaches this size (it may pass it by one record).
inline constexpr std::size_t kRecvDrainLimit = 4 * 1024 * 1024;
inline constexpr std::string_view kReasonGone = "gone";      // no such connection for this window
inline constexpr std::string_view kReasonClosed = "closed";  // the queue ended with nothing left

// Appends one record; false after a close record (nothing may follow it in an answer).
bool write_recv_record(Bytes& answer, const ConnectionEvent& event);
// The payload of a close record: {"code":<code>,"reason":"<reason>"}.
std::string close_record_json(std::string_view reason, std::uint16_t code);

class EventQueue;

// A producer's end. Copies share one end; when every end has gone the queue is closed (after the
// events already queued).
class EventSender {
 public:
  EventSender() = default;
  // False when the receiving end has gone (the connection was closed): the event is lost.
  bool send(ConnectionEvent event) const;
  // The same end as a callable, for transports that take one (the join task).
  net::EventSink sink() const;
  void reset() { token_.reset(); }

 private:
  friend class EventQueue;
  struct Token;
  std::shared_ptr<Token> token_;
};

// The consumer's end, kept by the registry and, while it waits, by a poll. When the last
// reference goes, producers see the receiver gone.
class EventQueue {
 public:
  // `executor` only anchors the queue's wake-up signals; waiters resume on their own executors.
  static std::shared_ptr<EventQueue> create(const boost::asio::any_io_executor& executor);
  ~EventQueue();

  EventSender sender();

  // One long poll: waits, without a time-out, for the first event (or the end: a "closed"
  // record), then takes what is ready up to the drain limit. Polls of one queue answer one at a
  // time, in the order they came.
  boost::asio::awaitable<Bytes> receive();

 private:
  using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  friend class EventSender;
  explicit EventQueue(const boost::asio::any_io_executor& executor);

  std::shared_ptr<::net::OutboundQueue<ConnectionEvent>> events_;
  Signal turn_;  // holds one token: the right to poll
};

// A single close record, the answer to a poll for a connection this window does not have.
Bytes gone_answer();

}  // namespace live::page
