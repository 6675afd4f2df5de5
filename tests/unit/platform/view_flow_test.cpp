// A view's flow, with its pings caught instead of sent: a pong confirms the bytes handed on before
// its ping, never those sent after it, and streams held back resume once the window opens again.
#include "platform/stream/view_flow.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace {

using platform::FlowWindow;
using platform::ViewFlow;

struct Pings {
  std::vector<std::function<void()>> pongs;  // in the order the pings went
  bool view_gone = false;

  std::shared_ptr<ViewFlow> flow() {
    return std::make_shared<ViewFlow>([this](std::function<void()> pong) {
      if (view_gone) return false;
      pongs.push_back(std::move(pong));
      return true;
    });
  }
};

TEST(ViewFlow, APongConfirmsOnlyTheBytesSentBeforeItsPing) {
  Pings pings;
  auto flow = pings.flow();
  const std::uint64_t step = FlowWindow::kFirst / 2;
  flow->sent(step);
  ASSERT_EQ(pings.pongs.size(), 1u);
  // Far more than the window can grow to after one answer, sent after the first ping.
  flow->sent(4 * FlowWindow::kLargest);
  ASSERT_EQ(pings.pongs.size(), 2u);
  EXPECT_FALSE(flow->open());
  int resumed = 0;
  flow->when_open([&] { ++resumed; });
  flow->when_open([&] { resumed *= 10; });

  pings.pongs[0]();
  EXPECT_FALSE(flow->open()) << "the first pong confirmed bytes sent after its ping";
  EXPECT_EQ(resumed, 0);

  pings.pongs[1]();
  EXPECT_TRUE(flow->open());
  EXPECT_EQ(resumed, 10) << "the held streams resume in the order they waited";
}

TEST(ViewFlow, AStreamHeldBackPingsForWhatWasSentSinceTheLastPing) {
  Pings pings;
  auto flow = pings.flow();
  flow->sent(FlowWindow::kFirst / 2);
  flow->sent(FlowWindow::kFirst / 2 - 1);
  ASSERT_EQ(pings.pongs.size(), 1u);
  flow->sent(1);  // the window is spent
  ASSERT_EQ(pings.pongs.size(), 2u);
  EXPECT_FALSE(flow->open());
  flow->sent(100);  // a piece already on its way when the window closed
  bool resumed = false;
  flow->when_open([&] { resumed = true; });
  // The bytes after the last ping need a ping of their own, or nothing would confirm them.
  ASSERT_EQ(pings.pongs.size(), 3u);
  pings.pongs[2]();
  EXPECT_TRUE(resumed);
  EXPECT_TRUE(flow->open());
}

TEST(ViewFlow, AViewThatIsGoneHoldsNothingBack) {
  Pings pings;
  auto flow = pings.flow();
  pings.view_gone = true;
  flow->sent(8 * FlowWindow::kLargest);
  EXPECT_TRUE(flow->open());
  EXPECT_TRUE(pings.pongs.empty());
}

}  // namespace
