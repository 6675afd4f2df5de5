#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <memory>

#include "updates/check.h"

namespace updates {

inline constexpr std::chrono::seconds kStartupCheckDelay{30};

// The start-up check: waits `delay` on a timer of the runtime (no thread is held meanwhile), then
// runs one check without a page on the blocking pool and drops its outcome. It takes the busy slot
// only when it starts checking, so a page's check during the wait runs normally, and a start-up
// check that wakes during a page's check ends silently as busy. Setup spawns it and forgets it.
void startup_update_check(boost::asio::io_context& runtime, boost::asio::thread_pool& pool,
                          Updates& updates, std::shared_ptr<const CheckEnv> env,
                          std::chrono::milliseconds delay = kStartupCheckDelay);

}  // namespace updates
