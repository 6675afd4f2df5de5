#pragma once

// Which connection a full server closes to make room for one more. Pure: the server hands it the
// facts of each connection, so the choice is a table of cases.
//
// The order, first to go:
//   1. a connection already refused: it has been answered for good and holds nothing;
//   2. on a port peers reach from many addresses, a connection of the address that holds the
//      most, so a peer that opens many connections competes with itself, not with others;
//   3. the one that has shown the least; then one that is not moving bytes; then the oldest.
// Never: a connection that has shown the policy's kept level (unless refused), and, on a port
// reached from many addresses, the only connection of its address while it is moving bytes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace net {

using Clock = std::chrono::steady_clock;

// How far a connection has gone toward showing it is wanted. When the server is full, the lowest
// level goes first; the feature raises it as its checks pass.
enum class Shown : std::uint8_t {
  nothing,   // no complete request head yet
  head,      // a complete head, nothing proven
  token,     // a credential the feature checks
  admitted,  // taken in by the feature (a live session's member)
};

// Whether a connection is moving bytes, judged from the count of bytes its peer has taken from it
// and sent to it. The count is looked at only when the server is full; a look at least a window
// after the previous judged one judges again: moving when the count grew between the two. So a
// connection is "moving" when it moved bytes over the last window it was judged on, and a young
// one (less than a window old) is not yet.
inline constexpr Clock::duration kProgressWindow = std::chrono::seconds(1);

class Progress {
 public:
  // `bytes`: the count when the connection began (the kernel counts its opening as one).
  Progress(Clock::time_point since, std::uint64_t bytes) : bytes_(bytes), at_(since) {}
  void look(std::uint64_t bytes, Clock::time_point now);
  bool moving() const { return moving_; }

 private:
  std::uint64_t bytes_;
  Clock::time_point at_;
  bool moving_ = false;
};

// What the choice knows of one connection.
struct SlotFacts {
  bool refused = false;
  Shown shown = Shown::nothing;
  // Connections of its peer's address, this one included.
  std::size_t address_holds = 1;
  // From the same address as the connection that needs the room.
  bool newcomers_address = false;
  bool moving = false;
  Clock::time_point accepted_at;
};

struct RoomRules {
  // Connections that have shown this much are kept.
  Shown kept_from = Shown::token;
  // Peers reach the port from many addresses (not loopback alone).
  bool many_addresses = false;
  // The newcomer's address is at its own cap: only its connections may go.
  bool only_newcomers_address = false;
};

// The index of the connection to close, or none when none may go.
std::optional<std::size_t> choose_victim(std::span<const SlotFacts> slots, const RoomRules& rules);

}  // namespace net
