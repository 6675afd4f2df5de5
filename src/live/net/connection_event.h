#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <variant>

#include "live/msg/bytes.h"

namespace live::net {

// What a page's live connection hands the page through its long poll.
namespace event {
struct Opened {};
struct Message {
  Bytes bytes;  // one frame, passed through unread
};
struct Closed {
  std::string reason;
  std::uint16_t code = 0;
};
}  // namespace event
using ConnectionEvent = std::variant<event::Opened, event::Message, event::Closed>;

// The producing end of a page connection's event queue, callable from any thread and never
// waiting. False when the page's queue has no receiver any more (the event is dropped).
using EventSink = std::function<bool(ConnectionEvent)>;

}  // namespace live::net
