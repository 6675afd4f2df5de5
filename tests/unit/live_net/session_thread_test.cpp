/*
 * Starts session servers on threads of their own, drives them with commands and posted jobs, and
 * checks what reaches the sinks. A test opens a connection by sending its sink under an id, then
 * sends frames under the same id; the server's answers land in a Collector that the test waits on.
 * A server ends on a Stop command or when its last sender goes away, and the fixture counts live
 * threads around its tests so that one left running shows up. The outbound queue and the clock
 * helpers are checked without a server.
 */
#include "live/net/session_thread.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "live/net/peer_outbound.h"
#include "live/session/session.h"
#include "live/session/session_texts.h"
#include "live_net_test_support.h"

namespace live::net {
namespace {

using namespace std::chrono_literals;
using testing::Collector;
using testing::host_hello;
using testing::live_threads;
using testing::wait_until;

// Every server a test starts has ended, thread and all, before the next test counts threads.
class SessionThreadTest : public ::testing::Test {
 protected:
  // The tests compare exact thread counts, which a leftover thread would spoil. A failure here
  // skips the test body.
  void SetUp() override {
    ASSERT_TRUE(wait_until([] { return live_threads() == 0; }));
  }
  void TearDown() override {
    EXPECT_TRUE(wait_until([] { return live_threads() == 0; }));
  }
};

SessionThreadOptions board_options() {
  SessionThreadOptions options;
  options.config.app = "board";
  // Port 0 lets the system choose, so servers can run side by side; the chosen port is read back
  // from local_addr.
  options.bind = {boost::asio::ip::address_v4::loopback(), 0};
  return options;
}

TEST_F(SessionThreadTest, TwoServersHaveTheirOwnPortsAndIdsAndTheirThreadsEndOnStop) {
  auto first = start_session_thread(board_options());
  auto second = start_session_thread(board_options());
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_NE(first->local_addr.port(), 0);
  EXPECT_NE(first->local_addr.port(), second->local_addr.port());
  // Ids count from 1 for each server separately, so the same number can be in use on both.
  EXPECT_EQ(first->new_connection_id(), 1u);
  EXPECT_EQ(second->new_connection_id(), 1u);
  EXPECT_EQ(first->new_connection_id(), 2u);
  EXPECT_EQ(live_threads(), 2u);

  EXPECT_TRUE(first->commands.send(command::Stop{}));
  // Stopping is asynchronous. Once the thread is gone, sending a command and posting a job both
  // answer false instead of queueing.
  EXPECT_TRUE(wait_until([&] { return live_threads() == 1; }));
  EXPECT_FALSE(first->commands.send(command::Stop{}));
  EXPECT_FALSE(first->runtime.post([](boost::asio::any_io_executor) {}));
  // The last sender going away stops the other one, after what it sent before.
  auto exported = std::make_shared<std::promise<Value>>();
  auto future = exported->get_future();
  {
    // Takes over the handle for the length of this block, so the last sender goes away at the
    // closing brace. The export sent just before that is still answered.
    const SessionThreadHandle last = std::move(*second);
    last.commands.send(command::Export{[exported](Value v) { exported->set_value(std::move(v)); }});
  }
  EXPECT_NE(future.get().as_map(), nullptr);
  EXPECT_TRUE(wait_until([&] { return live_threads() == 0; }));
}

TEST_F(SessionThreadTest, FailedStartsAnswerTheirErrorAndLeaveNoThread) {
  SessionThreadOptions bad_import = board_options();
  // A plain text is not a state to import, so the start fails with an error text.
  bad_import.import = Value("not a state");
  auto imported = start_session_thread(std::move(bad_import));
  ASSERT_FALSE(imported.has_value());
  EXPECT_FALSE(imported.error().empty());

  auto running = start_session_thread(board_options());
  ASSERT_TRUE(running.has_value());
  SessionThreadOptions taken = board_options();
  // Binds to the address the running server already holds, which fails with the system's own
  // message for an address in use.
  taken.bind = running->local_addr;
  auto bound = start_session_thread(std::move(taken));
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(bound.error(), std::make_error_code(std::errc::address_in_use).message());

  running->commands.send(command::Stop{});
  EXPECT_TRUE(wait_until([&] { return live_threads() == 0; }));
}

TEST_F(SessionThreadTest, CarriesFramesAndActionsOutInOrderAndEndsQueuesOnStop) {
  auto server = start_session_thread(board_options());
  ASSERT_TRUE(server.has_value());
  auto page = std::make_shared<Collector>();
  const ConnectionId page_id = server->new_connection_id();
  // The Open has to come before the first Frame, because frames for an unknown id are dropped. The
  // last argument marks the connection as local.
  server->commands.send(command::Open{page->sink(), std::string(kViaLocal), page_id, true});
  server->commands.send(command::Frame{host_hello(), page_id});
  ASSERT_TRUE(page->wait_items(1));
  EXPECT_EQ(page->kind(0), kKindWelcome);
  ASSERT_FALSE(page->any_close());

  // An event from outside reaches the host page.
  server->commands.send(command::HostEvent{new_envelope("relay")});
  EXPECT_TRUE(page->wait_kind("relay"));

  // A frame for an id never opened is dropped; a plain peer's garbage closes it with the
  // decoder's text, after which its queue ends.
  auto peer = std::make_shared<Collector>();
  const ConnectionId peer_id = server->new_connection_id();
  server->commands.send(command::Frame{host_hello(), 99});
  server->commands.send(command::Open{peer->sink(), std::string(kViaLan), peer_id, false});
  // A valid hello with one byte too many, so the decoder fails on the rest after the envelope and
  // not on the envelope itself.
  Bytes trailing = host_hello();
  trailing.push_back(0);
  server->commands.send(command::Frame{trailing, peer_id});
  ASSERT_TRUE(peer->wait_ended());
  // The close is the one item: the bad frame gets no other answer.
  ASSERT_EQ(peer->size(), 1u);
  EXPECT_EQ(peer->close_reason(0), kTrailingBytesError);

  // A second host page is refused: the refusal reaches it before the close, then its queue ends.
  auto second_host = std::make_shared<Collector>();
  const ConnectionId second_id = server->new_connection_id();
  server->commands.send(
      command::Open{second_host->sink(), std::string(kViaLocal), second_id, true});
  server->commands.send(command::Frame{host_hello(), second_id});
  ASSERT_TRUE(second_host->wait_ended());
  ASSERT_EQ(second_host->size(), 2u);
  EXPECT_EQ(second_host->kind(0), kKindDeny);
  EXPECT_EQ(second_host->close_reason(1), kDenyHostTaken);

  // Opening an id again replaces the entry: the first queue ends without a close item.
  auto again = std::make_shared<Collector>();
  auto replaced = std::make_shared<Collector>();
  const ConnectionId again_id = server->new_connection_id();
  server->commands.send(command::Open{replaced->sink(), std::string(kViaLan), again_id, false});
  // Reuses again_id on purpose, with a different sink.
  server->commands.send(command::Open{again->sink(), std::string(kViaLan), again_id, false});
  ASSERT_TRUE(replaced->wait_ended());
  EXPECT_EQ(replaced->size(), 0u);

  // Stop ends the remaining queues without close items.
  server->commands.send(command::Stop{});
  ASSERT_TRUE(page->wait_ended());
  ASSERT_TRUE(again->wait_ended());
  EXPECT_EQ(again->size(), 0u);
  EXPECT_FALSE(page->any_close());
}

TEST_F(SessionThreadTest, AnExportLeftUnansweredByTheStopIsDroppedNotCalled) {
  auto server = start_session_thread(board_options());
  ASSERT_TRUE(server.has_value());
  server->commands.send(command::Stop{});
  auto answered = std::make_shared<std::promise<Value>>();
  auto future = answered->get_future();
  // Sent after the Stop: either refused at once, or dropped uncalled with the channel.
  server->commands.send(
      command::Export{[answered](Value v) { answered->set_value(std::move(v)); }});
  // Gives up the test's own share of the promise, leaving the callback as its last owner. When the
  // callback is destroyed uncalled the promise breaks, and get() throws instead of waiting.
  answered.reset();
  EXPECT_THROW(future.get(), std::future_error);
}

TEST_F(SessionThreadTest, AJobPostedToTheRuntimeRunsOnTheServerThread) {
  auto server = start_session_thread(board_options());
  ASSERT_TRUE(server.has_value());
  std::promise<std::string> name;
  ASSERT_TRUE(server->runtime.post([&name](boost::asio::any_io_executor) {
    // Linux limits a thread name to 16 bytes, the closing zero included.
    char buffer[16] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    name.set_value(buffer);
  }));
  // Waiting here also keeps `name` alive until the job, which holds it by reference, has set it.
  EXPECT_EQ(name.get_future().get(), kLiveThreadName);
  server->commands.send(command::Stop{});
}

TEST(PeerOutbound, DeliversItemsInOrderAndTheEndAfterThem) {
  boost::asio::io_context io;
  auto outbound = make_peer_outbound(io.get_executor(), 1024);
  outbound.sink(outbound::Data{Bytes{1, 2}});
  outbound.sink(outbound::Close{"bye"});
  // Dropping the sink ends the queue but keeps what is already in it: the reader still gets both
  // items and then the end, without an overflow.
  outbound.sink = nullptr;  // the server forgets the connection
  std::vector<std::string> got;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        while (auto item = co_await outbound.queue->next()) {
          if (auto* data = std::get_if<outbound::Data>(&*item))
            got.push_back(std::to_string(data->bytes.size()));
          if (auto* close = std::get_if<outbound::Close>(&*item)) got.push_back(close->reason);
        }
        got.push_back(outbound.queue->overflowed() ? "overflowed" : "end");
      },
      boost::asio::detached);
  io.run();
  EXPECT_EQ(got, (std::vector<std::string>{"2", "bye", "end"}));
}

// A bound of 1,024 bytes: the first item is taken whatever its size, later ones while the queue
// stays within the bound; the item that would pass it empties the queue and ends it.
TEST(PeerOutbound, ATooSlowPeersQueueEndsAtItsBound) {
  boost::asio::io_context io;
  auto outbound = make_peer_outbound(io.get_executor(), 1024);
  // Four times the bound, yet taken because the queue is empty. Taking it out again brings the
  // count back to 0 for the sums below.
  outbound.sink(outbound::Data{Bytes(4096)});
  EXPECT_EQ(outbound.queue->try_next().has_value(), true);
  outbound.sink(outbound::Data{Bytes(1000)});
  // 1000 + 24 is exactly 1024, which is still within the bound; the single byte pushed next would
  // make 1025.
  outbound.sink(outbound::Data{Bytes(24)});
  EXPECT_FALSE(outbound.queue->overflowed());
  EXPECT_EQ(outbound.queue->queued_bytes(), 1024u);
  outbound.sink(outbound::Data{Bytes(1)});
  EXPECT_TRUE(outbound.queue->overflowed());
  EXPECT_EQ(outbound.queue->queued_bytes(), 0u);
  EXPECT_FALSE(outbound.queue->try_next().has_value());
  // An ended queue refuses further items, a close included.
  EXPECT_FALSE(outbound.queue->push(outbound::Close{"late"}));
  std::vector<std::string> got;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        while (co_await outbound.queue->next()) got.push_back("item");
        got.push_back(outbound.queue->overflowed() ? "overflowed" : "end");
      },
      boost::asio::detached);
  io.run();
  EXPECT_EQ(got, std::vector<std::string>{"overflowed"});
}

// Both times are offsets from the ticker's start.
struct TickCase {
  std::chrono::milliseconds now;
  std::chrono::milliseconds due;
};

// Ticks lie 8 ms apart, and the next one is strictly later than now: at 8 ms it is 16, and at 50
// ms it is 56, so the ticks missed in between are not made up.
TEST(SessionServer, TheTickerSkipsTicksMissedWhileBusy) {
  const auto start = std::chrono::steady_clock::time_point{} + 1h;
  constexpr TickCase cases[] = {
      {0ms, 8ms}, {1ms, 8ms}, {8ms, 16ms}, {15ms, 16ms}, {50ms, 56ms}, {1000ms, 1008ms},
  };
  for (const auto& c : cases)
    EXPECT_EQ(next_tick_after(start, start + c.now, kUpkeepPeriod), start + c.due) << c.now.count();
  // Before the start, the start itself is the first tick.
  EXPECT_EQ(next_tick_after(start, start - 5ms, kUpkeepPeriod), start);
}

TEST(SessionServer, TheClockCountsWholeMillisecondsAndNeverRunsBackwards) {
  const auto start = std::chrono::steady_clock::time_point{} + 1h;
  // 1999.999 ms counts as 1999, since parts of a millisecond are cut off and not rounded.
  EXPECT_EQ(millis_since(start, start + 1999999us), 1999u);
  EXPECT_EQ(millis_since(start, start + 2s + 999999ns), 2000u);
  // A time before the start gives 0; an unsigned count could not hold the negative difference and
  // would wrap to a huge number.
  EXPECT_EQ(millis_since(start, start - 1s), 0u);
}

}  // namespace
}  // namespace live::net
