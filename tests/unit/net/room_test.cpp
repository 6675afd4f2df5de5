// Which connection a full server closes to make room: a table of cases.
#include "net/room.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/tcp_counts.h"

namespace {

using namespace std::chrono_literals;
using net::Shown;
using net::SlotFacts;

// A fixed instant, so ages depend on the numbers in each case and not on when the test runs.
const net::Clock::time_point t0{};

// A lower accepted_second means an older connection. The defaults describe a connection that is
// alone on its address, still, not refused and not from the newcomer's address.
SlotFacts slot(Shown shown, int accepted_second, std::size_t address_holds = 1, bool moving = false,
               bool refused = false, bool newcomers_address = false) {
  return {.refused = refused,
          .shown = shown,
          .address_holds = address_holds,
          .newcomers_address = newcomers_address,
          .moving = moving,
          .accepted_at = t0 + std::chrono::seconds(accepted_second)};
}

struct RoomCase {
  const char* what;
  net::RoomRules rules;
  std::vector<SlotFacts> slots;
  // An index into slots, or nullopt when no connection may be closed.
  std::optional<std::size_t> victim;
};

// Levels from kept_from upwards are kept, so on loopback both token and admitted stay.
constexpr net::RoomRules kLoopback{.kept_from = Shown::token};
constexpr net::RoomRules kNetwork{.kept_from = Shown::admitted, .many_addresses = true};
constexpr net::RoomRules kNetworkAddressFull{
    .kept_from = Shown::admitted, .many_addresses = true, .only_newcomers_address = true};

TEST(Room, ChoosesWhomAFullServerCloses) {
  // The order of the rules shows where they conflict. In the case of the address that holds the
  // most, slots 1 and 2 share an address with four connections and slot 2 is the older, so 2 goes.
  // Slot 0 is older still and slot 3 has shown less, but their addresses hold fewer. In the case
  // of the newcomer's address, slot 0 has nine on its address and is the oldest, yet only slots 1
  // and 2 are candidates.
  const RoomCase cases[] = {
      {"among the same level, the oldest",
       kLoopback,
       {slot(Shown::head, 2), slot(Shown::head, 1), slot(Shown::head, 3)},
       1},
      {"the least shown before the oldest",
       kLoopback,
       {slot(Shown::head, 1), slot(Shown::nothing, 2)},
       1},
      {"one already refused before one whose head has not come",
       kLoopback,
       {slot(Shown::nothing, 1), slot(Shown::head, 2, 2, false, true)},
       1},
      {"refused goes even at the kept level",
       kLoopback,
       {slot(Shown::nothing, 1), slot(Shown::token, 2, 2, false, true)},
       1},
      {"the kept level never goes",
       kLoopback,
       {slot(Shown::token, 1), slot(Shown::admitted, 2)},
       std::nullopt},
      {"on loopback the address count does not matter",
       kLoopback,
       {slot(Shown::head, 1, 1), slot(Shown::head, 2, 5)},
       0},
      {"on the network, the address that holds the most first",
       kNetwork,
       {slot(Shown::head, 1, 1), slot(Shown::head, 3, 4), slot(Shown::head, 2, 4),
        slot(Shown::nothing, 4, 2)},
       2},
      {"a refused connection before the address that holds the most",
       kNetwork,
       {slot(Shown::head, 1, 4), slot(Shown::head, 2, 1, false, true)},
       1},
      {"a lone connection that moves bytes keeps its place",
       kNetwork,
       {slot(Shown::head, 1, 1, true), slot(Shown::head, 2, 1)},
       1},
      {"every lone connection moving: none goes",
       kNetwork,
       {slot(Shown::head, 1, 1, true), slot(Shown::nothing, 2, 1, true)},
       std::nullopt},
      {"within one address, one that is still before one that moves",
       kNetwork,
       {slot(Shown::head, 1, 2, true), slot(Shown::head, 2, 2)},
       1},
      {"two connections that move, from one address, are not kept for it",
       kNetwork,
       {slot(Shown::head, 1, 2, true), slot(Shown::head, 2, 2, true), slot(Shown::head, 3, 1)},
       0},
      {"the newcomer's address at its cap: only its own go",
       kNetworkAddressFull,
       {slot(Shown::head, 1, 9), slot(Shown::head, 3, 2, false, false, true),
        slot(Shown::head, 2, 2, false, false, true)},
       2},
      {"no connection at all", kNetwork, {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(net::choose_victim(c.slots, c.rules), c.victim) << c.what;
}

// Judged once a window: moving when the count grew over the last window judged.
TEST(Room, ProgressIsJudgedOverWholeWindows) {
  // The second argument is the byte count to start from; the first judged look is compared with
  // it.
  net::Progress progress(t0, 1);
  struct Look {
    // A running total, as the kernel gives it, not the bytes since the last look.
    std::uint64_t bytes;
    net::Clock::duration at;
    bool moving;
  };
  // The looks build on each other. The one at 1000ms finds 9000 against the starting 1, so it is
  // moving. The one at 2100ms is more than a second later and still finds 9000, so it is not. At
  // 3200ms a single further byte is enough.
  const Look looks[] = {
      {5000, 500ms, false},   // younger than a window: not judged yet
      {9000, 1000ms, true},   // grew over the first window
      {9000, 1500ms, true},   // within the next window: the last verdict stands
      {9000, 2100ms, false},  // nothing since the last judged look
      {9001, 3200ms, true},
  };
  for (const auto& l : looks) {
    progress.look(l.bytes, t0 + l.at);
    EXPECT_EQ(progress.moving(), l.moving) << l.at.count();
  }
  // Nothing moved since the connection began: still, however old.
  net::Progress idle(t0, 1);
  // A whole window has passed, but the count equals the starting 1.
  idle.look(1, t0 + 1s);
  EXPECT_FALSE(idle.moving());
}

// The kernel's counts a connection's progress is judged on: what the peer took, what it sent.
TEST(Room, BytesMovedCountsBothWaysOfAConnection) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so the kernel picks a free one at bind. getsockname then writes it back
  // into the address that connect uses.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int sender = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The kernel completes the handshake from the listen queue, so one thread can connect first and
  // accept afterwards.
  ASSERT_EQ(::connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const int receiver = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(receiver, 0);
  // The kernel counts the opening handshake as one byte acknowledged.
  const auto at_start = net::bytes_moved(sender);
  ASSERT_TRUE(at_start.has_value());

  const std::string sent(100000, 'x');
  std::size_t got = 0;
  // Reading on a second thread keeps the blocking send from waiting forever once the socket
  // buffers are full.
  std::thread reader([&] {
    char chunk[65536];
    while (got < sent.size()) {
      const ssize_t n = ::read(receiver, chunk, sizeof chunk);
      // End of stream or an error ends the loop, so the join returns and the short count fails the
      // check after it.
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  });
  ASSERT_EQ(::send(sender, sent.data(), sent.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(sent.size()));
  reader.join();
  // Reading got here needs no lock, because the join has ended the only thread that writes it.
  EXPECT_EQ(got, sent.size());
  EXPECT_EQ(net::bytes_moved(receiver), sent.size());
  // The last acknowledgement may still be on its way back.
  bool acked = false;
  // Polls for at least five seconds before giving up. The target is the starting count plus
  // 100000, which leaves the handshake out of the comparison.
  for (int i = 0; i < 5000 && !acked; ++i) {
    acked = net::bytes_moved(sender) == *at_start + sent.size();
    if (!acked) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(acked);
  // A descriptor that cannot be asked gives no count, which differs from a count of zero.
  EXPECT_EQ(net::bytes_moved(-1), std::nullopt);
  for (const int fd : {sender, receiver, listener}) ::close(fd);
}

}  // namespace
