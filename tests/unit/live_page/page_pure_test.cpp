// The page side's pure pieces: the gate, the send batch and its id header, the receive records
// and the event queue's long poll.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <string>
#include <vector>

#include "../live_net/live_net_test_support.h"
#include "commands/table.h"
#include "live/page/connection_events.h"
#include "live/page/registry.h"
#include "live/page/send_batch.h"
#include "page_test_support.h"

namespace live::page {
namespace {

using testing::records;

TEST(LiveRegistry, ConnectionIdsStartAtOneAndNeverRepeat) {
  LiveRegistry registry("/site", true);
  EXPECT_EQ(registry.new_connection_id(), 1u);
  EXPECT_EQ(registry.new_connection_id(), 2u);
}

struct IdCase {
  std::optional<std::string_view> header;
  std::optional<std::uint64_t> id;
};

TEST(SendBatch, TheIdHeaderIsDecimalWithAnOptionalPlus) {
  const IdCase cases[] = {
      {"7", 7},
      {"+7", 7},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-1", std::nullopt},
      {"1a", std::nullopt},
      {" 1", std::nullopt},
      {"++1", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_live_id_header(c.header), c.id) << c.header.value_or("(absent)");
}

struct BatchCase {
  const char* what;
  Bytes batch;
  std::vector<std::size_t> frames;  // the sizes passed on, in order
  bool truncated;
};

TEST(SendBatch, WalksRecordsAndStopsAtOneThatClaimsTooMuch) {
  const BatchCase cases[] = {
      {"one record of two bytes", {0, 0, 0, 2, 'a', 'b'}, {2}, false},
      {"one byte short", {0, 0, 0, 2, 'a'}, {}, true},
      {"an empty frame", {0, 0, 0, 0}, {0}, false},
      {"three bytes", {0, 0, 0}, {}, false},
      {"empty body", {}, {}, false},
      {"a record, then a stub", {0, 0, 0, 1, 'x', 0, 0}, {1}, false},
      {"a record, then one too long", {0, 0, 0, 1, 'x', 0, 0, 0, 9, 'y'}, {1}, true},
      {"a length of 4 GiB - 1", {0xff, 0xff, 0xff, 0xff, 1, 2, 3}, {}, true},
      {"two empty frames", {0, 0, 0, 0, 0, 0, 0, 0}, {0, 0}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::size_t> got;
    const auto walked = for_each_frame(c.batch, [&](ByteView f) { got.push_back(f.size()); });
    EXPECT_EQ(got, c.frames) << c.what;
    EXPECT_EQ(!walked.has_value(), c.truncated) << c.what;
    if (!walked) {
      EXPECT_EQ(walked.error(), kTruncatedBatchError) << c.what;
    }
  }
}

TEST(RecvRecords, KindLengthPayloadAndAJsonCloseWithCodeFirst) {
  Bytes answer;
  EXPECT_TRUE(write_recv_record(answer, event::Opened{}));
  EXPECT_TRUE(write_recv_record(answer, event::Message{Bytes{9, 8, 7}}));
  EXPECT_FALSE(write_recv_record(answer, event::Closed{"say \"bye\"", 1000}));
  const std::string json = R"({"code":1000,"reason":"say \"bye\""})";
  Bytes expected = {0, 0, 0, 0, 0, 1, 0, 0, 0,
                    3, 9, 8, 7, 2, 0, 0, 0, static_cast<std::uint8_t>(json.size())};
  expected.insert(expected.end(), json.begin(), json.end());
  EXPECT_EQ(answer, expected);
  EXPECT_EQ(close_record_json("closed", 0), R"({"code":0,"reason":"closed"})");
}

// Polls run on a real runtime thread, as the commands' tasks do.
class EventQueueTest : public ::testing::Test {
 protected:
  std::future<Bytes> poll(const std::shared_ptr<EventQueue>& queue) {
    return runtime_.start([](std::shared_ptr<EventQueue> q) -> boost::asio::awaitable<Bytes> {
      co_return co_await q->receive();
    }(queue));
  }
  net::testing::RuntimeThread runtime_;
  boost::asio::any_io_executor executor() { return runtime_.executor(); }
};

TEST_F(EventQueueTest, APollWaitsForTheFirstEventAndDrainsWhatIsReady) {
  auto queue = EventQueue::create(executor());
  auto sender = queue->sender();
  auto waiting = poll(queue);
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  sender.send(event::Opened{});
  EXPECT_EQ(records(waiting.get()), (std::vector<std::string>{"0:0"}));

  // Nothing follows a close in one answer; the event after it waits for the next poll.
  sender.send(event::Message{Bytes(3)});
  sender.send(event::Closed{"bye", 0});
  sender.send(event::Message{Bytes(1)});
  const std::string bye = "2:" + std::to_string(close_record_json("bye", 0).size());
  EXPECT_EQ(records(poll(queue).get()), (std::vector<std::string>{"1:3", bye}));
  EXPECT_EQ(records(poll(queue).get()), (std::vector<std::string>{"1:1"}));

  // Every sender gone: the queue's end is reported as the "closed" record.
  sender.reset();
  const Bytes ended = poll(queue).get();
  EXPECT_EQ(std::string(ended.begin() + 5, ended.end()), close_record_json(kReasonClosed, 0));
}

TEST_F(EventQueueTest, OneAnswerStopsDrainingPastFourMebibytes) {
  auto queue = EventQueue::create(executor());
  auto sender = queue->sender();
  constexpr std::size_t kMiB = 1024 * 1024;
  for (int i = 0; i < 6; ++i) sender.send(event::Message{Bytes(kMiB)});
  // Four records of 1 MiB + 5 bytes pass the limit: the drain stops there.
  EXPECT_EQ(records(poll(queue).get()).size(), 4u);
  EXPECT_EQ(records(poll(queue).get()).size(), 2u);
}

TEST_F(EventQueueTest, PollsOfOneConnectionAnswerOneAtATimeAndEachEventOnce) {
  auto queue = EventQueue::create(executor());
  auto sender = queue->sender();
  auto first = poll(queue);
  auto second = poll(queue);
  sender.send(event::Message{Bytes(1)});
  EXPECT_EQ(records(first.get()), (std::vector<std::string>{"1:1"}));
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  sender.send(event::Message{Bytes(2)});
  EXPECT_EQ(records(second.get()), (std::vector<std::string>{"1:2"}));
}

// A page that stops polling while its peers keep talking: its queue ends instead of growing, the
// producers learn it is gone, and the next poll sees the end.
TEST_F(EventQueueTest, APageThatFallsTooFarBehindLosesItsConnection) {
  auto queue = EventQueue::create(executor());
  auto sender = queue->sender();
  constexpr std::size_t kMiB = 1024 * 1024;
  // One message larger than the bound still goes into an empty queue.
  EXPECT_TRUE(sender.send(event::Message{Bytes(80 * kMiB)}));
  EXPECT_EQ(records(poll(queue).get()).size(), 1u);
  bool refused = false;
  for (int i = 0; i < 200 && !refused; ++i) refused = !sender.send(event::Message{Bytes(kMiB)});
  EXPECT_TRUE(refused);
  EXPECT_FALSE(sender.send(event::Opened{}));
  const Bytes ended = poll(queue).get();
  ASSERT_EQ(ended.at(0), kRecordClose);
  EXPECT_EQ(std::string(ended.begin() + 5, ended.end()), close_record_json(kReasonClosed, 0));
}

TEST_F(EventQueueTest, ProducersLearnWhenTheReceiverHasGone) {
  auto queue = EventQueue::create(executor());
  auto sender = queue->sender();
  EXPECT_TRUE(sender.send(event::Opened{}));
  queue.reset();
  EXPECT_FALSE(sender.send(event::Message{Bytes(1)}));
}

}  // namespace
}  // namespace live::page
