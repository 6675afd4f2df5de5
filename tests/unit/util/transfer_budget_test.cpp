// The budget of bytes a view may have in flight: what fits starts, what does not waits its turn,
// and every way a transfer ends gives its bytes back.
#include "util/transfer_budget.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using util::TransferBudget;
using Lease = TransferBudget::Lease;

constexpr std::uint64_t kCapacity = 100;

// Transfers that keep their leases until the test ends them, and the order they started in.
struct Started {
  std::vector<int> order;
  std::vector<std::optional<Lease>> leases;

  void ask(TransferBudget& budget, int id, std::uint64_t size) {
    if (leases.size() <= static_cast<std::size_t>(id)) leases.resize(id + 1);
    budget.acquire(size, [this, id](Lease lease) {
      order.push_back(id);
      leases[id] = std::move(lease);
    });
  }
  void finish(int id) { leases[id].reset(); }
};

struct FitCase {
  std::uint64_t held;
  std::uint64_t asked;
  bool starts;
};
constexpr FitCase kFitCases[] = {
    {60, 39, true},   // just under what is left
    {60, 40, true},   // exactly what is left
    {60, 41, false},  // one byte over
    {0, 100, true},   // the whole budget
    {0, 250, true},   // more than the whole budget, with nothing else in flight
    {1, 250, false},  // more than the whole budget, behind anything at all
    {100, 0, true},   // an empty transfer on a full budget
};

TEST(TransferBudget, StartsWhatFitsAndHoldsBackTheRest) {
  for (const auto& c : kFitCases) {
    auto budget = TransferBudget::create(kCapacity);
    Started started;
    if (c.held) started.ask(*budget, 0, c.held);
    started.ask(*budget, 1, c.asked);
    const bool second_started = started.order.size() == (c.held ? 2u : 1u);
    EXPECT_EQ(second_started, c.starts) << c.held << " + " << c.asked;
    if (c.held) {
      started.finish(0);
      EXPECT_EQ(started.order.back(), 1) << "starts once the first is done: " << c.asked;
    }
    EXPECT_EQ(budget->in_flight(), c.asked);
    started.finish(1);
    EXPECT_EQ(budget->in_flight(), 0u);
  }
}

// A lease asked for at once fits as one asked for to wait would, and is never taken ahead of a
// transfer already waiting: then it is refused and nothing is queued.
TEST(TransferBudget, ALeaseAtOnceFitsAsAWaitingOneAndPassesNobody) {
  for (const auto& c : kFitCases) {
    auto budget = TransferBudget::create(kCapacity);
    Started started;
    if (c.held) started.ask(*budget, 0, c.held);
    std::optional<Lease> lease = budget->try_acquire(c.asked);
    EXPECT_EQ(lease.has_value(), c.starts) << c.held << " + " << c.asked;
    EXPECT_EQ(budget->waiting(), 0u);
    EXPECT_EQ(budget->in_flight(), c.held + (lease ? c.asked : 0));
    lease.reset();
    if (c.held) started.finish(0);
    EXPECT_EQ(budget->in_flight(), 0u);
  }

  auto budget = TransferBudget::create(kCapacity);
  Started started;
  started.ask(*budget, 0, 90);
  started.ask(*budget, 1, 50);
  EXPECT_FALSE(budget->try_acquire(5)) << "5 would fit, but 50 waits before it";
  started.finish(0);
  EXPECT_EQ(started.order, std::vector<int>({0, 1}));
  EXPECT_TRUE(budget->try_acquire(5));
}

// A large transfer waiting is not passed by smaller ones that would fit beside what is in flight.
TEST(TransferBudget, WaitingTransfersStartInTheOrderTheyCame) {
  auto budget = TransferBudget::create(kCapacity);
  Started started;
  started.ask(*budget, 0, 90);
  started.ask(*budget, 1, 50);
  started.ask(*budget, 2, 5);
  started.ask(*budget, 3, 300);
  EXPECT_EQ(started.order, std::vector<int>({0}));
  EXPECT_EQ(budget->waiting(), 3u);

  started.finish(0);
  EXPECT_EQ(started.order, std::vector<int>({0, 1, 2}));
  started.finish(1);
  EXPECT_EQ(started.order, std::vector<int>({0, 1, 2})) << "300 waits until nothing is in flight";
  started.finish(2);
  EXPECT_EQ(started.order, std::vector<int>({0, 1, 2, 3}));
  EXPECT_EQ(budget->in_flight(), 300u);
  started.finish(3);
  EXPECT_EQ(budget->in_flight(), 0u);
}

// A transfer that fails gives its bytes back however it fails: it drops its lease, or it throws.
TEST(TransferBudget, AFailedTransferGivesItsBytesBack) {
  auto budget = TransferBudget::create(kCapacity);
  Started started;
  started.ask(*budget, 0, 80);
  budget->acquire(60, [](Lease) { throw std::runtime_error("no memfd"); });
  budget->acquire(60, [](Lease lease) { lease.reset(); });
  started.ask(*budget, 1, 60);
  EXPECT_EQ(budget->waiting(), 3u);
  started.finish(0);
  EXPECT_EQ(started.order, std::vector<int>({0, 1}));
  EXPECT_EQ(budget->in_flight(), 60u);
}

// Many waiting transfers that each end at once: the next one starts from the same loop, not from
// a start nested in the one before, so the stack stays flat however many wait.
TEST(TransferBudget, TransfersEndingAtOnceDoNotNest) {
  auto budget = TransferBudget::create(kCapacity);
  Started started;
  started.ask(*budget, 0, kCapacity);
  int depth = 0;
  int deepest = 0;
  int ran = 0;
  for (int i = 0; i < 10000; ++i) {
    budget->acquire(kCapacity, [&](Lease lease) {
      deepest = std::max(deepest, ++depth);
      ++ran;
      lease.reset();
      --depth;
    });
  }
  started.finish(0);
  EXPECT_EQ(ran, 10000);
  EXPECT_EQ(deepest, 1);
  EXPECT_EQ(budget->in_flight(), 0u);
}

// Transfers asked for and ended on several threads never hold more than the budget together, and
// every one starts.
TEST(TransferBudget, ThreadsNeverTogetherPassTheBudget) {
  auto budget = TransferBudget::create(kCapacity);
  std::atomic<std::uint64_t> held{0};
  std::atomic<std::uint64_t> most{0};
  std::atomic<int> ran{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::uint64_t size = 10 + static_cast<std::uint64_t>((t * 7 + i) % 40);
        budget->acquire(size, [&, size](Lease lease) {
          const auto now = held += size;
          for (auto seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
          }
          ++ran;
          // Ends on another thread, as a reply handed to the channel does.
          std::thread([&, size, lease = std::move(lease)]() mutable {
            held -= size;
            lease.reset();
          }).detach();
        });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  while (ran.load() < 800 || budget->in_flight() != 0) std::this_thread::yield();
  EXPECT_LE(most.load(), kCapacity);
}

}  // namespace
