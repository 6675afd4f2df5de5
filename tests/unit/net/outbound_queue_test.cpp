#include "net/outbound_queue.h"

#include <deque>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace {

namespace asio = boost::asio;
using Queue = net::OutboundQueue<std::string>;

std::shared_ptr<Queue> make_queue(asio::io_context& io, std::size_t max_bytes) {
  return Queue::create(io.get_executor(), max_bytes,
                       [](const std::string& item) { return item.size(); });
}

// Takes batches until the queue ends; each batch's items joined by ",".
std::vector<std::string> drain_batches(asio::io_context& io, const std::shared_ptr<Queue>& queue) {
  std::vector<std::string> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          const auto batch = co_await queue->next_batch();
          if (batch.empty()) break;
          std::string joined;
          for (const auto& item : batch) joined += (joined.empty() ? "" : ",") + item;
          got.push_back(joined);
        }
      },
      asio::detached);
  io.run();
  io.restart();
  return got;
}

TEST(OutboundQueue, ABatchIsEverythingQueuedInOrderAndTheEndComesAfterIt) {
  asio::io_context io;
  auto queue = make_queue(io, 1024);
  for (const char* item : {"a", "b", "c"}) EXPECT_TRUE(queue->push(item));
  queue->finish();
  EXPECT_EQ(drain_batches(io, queue), std::vector<std::string>{"a,b,c"});
}

// Items pushed from another thread while the consumer waits all arrive, in order, whatever
// batches they fall into.
TEST(OutboundQueue, AWaitingConsumerGetsItemsPushedFromAnotherThread) {
  asio::io_context io;
  auto queue = make_queue(io, 1 << 20);
  std::thread producer([&] {
    for (int i = 0; i < 1000; ++i) queue->push(std::to_string(i));
    queue->finish();
  });
  std::string all;
  for (const auto& batch : drain_batches(io, queue)) all += (all.empty() ? "" : ",") + batch;
  producer.join();
  std::string expected;
  for (int i = 0; i < 1000; ++i) expected += (i == 0 ? "" : ",") + std::to_string(i);
  EXPECT_EQ(all, expected);
}

// A bound of 1,024 bytes. The batch being written counts against it until the next batch is
// asked for; an item into an empty queue is taken whatever the batch in flight holds.
TEST(OutboundQueue, ABatchCountsAgainstTheBoundUntilTheNextIsAskedFor) {
  asio::io_context io;
  auto queue = make_queue(io, 1024);
  std::deque<std::string> batch;
  const auto take = [&] {
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { batch = co_await queue->next_batch(); },
        asio::detached);
    io.run();
    io.restart();
  };
  queue->push(std::string(600, 'a'));
  take();
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_TRUE(queue->push(std::string(400, 'b')));
  EXPECT_TRUE(queue->push(std::string(24, 'c')));
  EXPECT_EQ(queue->queued_bytes(), 1024u);
  take();  // the 600 bytes are written: only the 424 now in flight count
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(queue->queued_bytes(), 424u);
  EXPECT_TRUE(queue->push(std::string(300, 'd')));
  EXPECT_TRUE(queue->push(std::string(300, 'e')));
  EXPECT_FALSE(queue->overflowed());
  EXPECT_FALSE(queue->push(std::string(1, 'f')));
  EXPECT_TRUE(queue->overflowed());
  EXPECT_EQ(queue->queued_bytes(), 0u);
  EXPECT_EQ(drain_batches(io, queue), std::vector<std::string>{});
}

}  // namespace
