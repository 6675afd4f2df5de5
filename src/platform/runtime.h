#pragma once

#include <functional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "platform/responder.h"
#include "util/transfer_budget.h"

namespace platform {

// The shared asynchronous runtime: created on first use, run by a few threads until
// stop_runtime().
boost::asio::io_context& shared_runtime();

// Where blocking jobs go (whole-file reads and writes, waits), so runtime threads stay free.
// Post through post_blocking, which keeps a job's failure inside the job.
boost::asio::thread_pool& blocking_pool();

// Runs `job` on the blocking pool. Nothing it throws leaves the job; a page call it carries is
// answered by its responder (the exception's text, or the responder's own no-answer text when
// its last copy goes unanswered).
void post_blocking(std::function<void()> job);
void post_blocking(Responder responder, std::function<void()> job);

// For a blocking job that makes an answer of `size` bytes, called from a blocking-pool job:
// runs `job` right here when `budget` has room for the bytes now (or no budget is given),
// otherwise as a blocking-pool job of its own once the transfers before it have left room, so a
// waiting job holds no pool thread. `job` gets the lease, to hand on with its answer
// (Responder::sealed; a lease dropped gives the bytes back), and whether it runs here at once.
void run_blocking_within(const std::shared_ptr<util::TransferBudget>& budget, std::uint64_t size,
                         Responder responder,
                         std::function<void(util::TransferBudget::Lease, bool at_once)> job);

// Runs the blocking pool's jobs to their end and stops the runtime (tasks not yet run are
// dropped, their pages answered by their responders), so no job outlives the app whose state it
// uses. Called once the event loop has returned; a later use starts a fresh runtime.
void stop_runtime();

}  // namespace platform
