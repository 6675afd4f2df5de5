#include "platform/runtime.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

namespace platform {
namespace {

constexpr std::size_t kBlockingThreads = 8;

struct Runtime {
  boost::asio::io_context context;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard{
      context.get_executor()};
  std::vector<std::thread> threads;
};

struct Pools {
  std::mutex mutex;
  // Stopped runtimes and pools are kept, never freed: a thread outside them (a detached request
  // thread) may still hold a reference while the process ends.
  Runtime* runtime = nullptr;
  boost::asio::thread_pool* blocking = nullptr;
};

Pools& pools() {
  static auto* all = new Pools();
  return *all;
}

}  // namespace

boost::asio::io_context& shared_runtime() {
  Pools& all = pools();
  std::lock_guard lock(all.mutex);
  if (!all.runtime) {
    auto* runtime = new Runtime();
    unsigned count = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    for (unsigned i = 0; i < count; ++i) {
      runtime->threads.emplace_back([runtime] {
        for (;;) {
          try {
            runtime->context.run();
            return;
          } catch (...) {
            // A task's escaped exception must not end the process; keep serving.
          }
        }
      });
    }
    all.runtime = runtime;
  }
  return all.runtime->context;
}

boost::asio::thread_pool& blocking_pool() {
  Pools& all = pools();
  std::lock_guard lock(all.mutex);
  if (!all.blocking) all.blocking = new boost::asio::thread_pool(kBlockingThreads);
  return *all.blocking;
}

void post_blocking(std::function<void()> job) {
  boost::asio::post(blocking_pool(), [job = std::move(job)] {
    try {
      job();
    } catch (...) {
      // The job's own responders answer for it as they go.
    }
  });
}

void post_blocking(Responder responder, std::function<void()> job) {
  boost::asio::post(blocking_pool(), [responder = std::move(responder), job = std::move(job)] {
    try {
      job();
    } catch (const std::exception& e) {
      if (!responder.answered()) responder.error(std::string("internal error: ") + e.what());
    } catch (...) {
      if (!responder.answered()) responder.error(kNoAnswerText);
    }
  });
}

void run_blocking_within(const std::shared_ptr<util::TransferBudget>& budget, std::uint64_t size,
                         Responder responder,
                         std::function<void(util::TransferBudget::Lease, bool at_once)> job) {
  if (!budget) return job({}, true);
  // A start made from inside acquire() on this thread runs here; one made later, by whichever
  // thread left room (the event loop among them), goes to the pool.
  auto asking = std::make_shared<std::atomic<bool>>(true);
  const auto here = std::this_thread::get_id();
  budget->acquire(size, [asking, here, responder, job](util::TransferBudget::Lease lease) {
    if (asking->load() && std::this_thread::get_id() == here) return job(std::move(lease), true);
    auto held = std::make_shared<util::TransferBudget::Lease>(std::move(lease));
    post_blocking(responder, [job, held] { job(std::move(*held), false); });
  });
  asking->store(false);
}

void stop_runtime() {
  Runtime* runtime = nullptr;
  boost::asio::thread_pool* blocking = nullptr;
  {
    Pools& all = pools();
    std::lock_guard lock(all.mutex);
    runtime = std::exchange(all.runtime, nullptr);
    blocking = std::exchange(all.blocking, nullptr);
  }
  // Queued file work runs to its end (a write a page was promised must not be dropped); runtime
  // tasks (timers, long polls) are abandoned, and their responders answer as they go.
  if (blocking) blocking->join();
  if (runtime) {
    runtime->guard.reset();
    runtime->context.stop();
    for (auto& thread : runtime->threads) {
      if (thread.get_id() == std::this_thread::get_id())
        thread.detach();
      else
        thread.join();
    }
  }
}

}  // namespace platform
