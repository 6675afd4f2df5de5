#pragma once

#include <functional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "platform/responder.h"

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

// Runs the blocking pool's jobs to their end and stops the runtime (tasks not yet run are
// dropped, their pages answered by their responders), so no job outlives the app whose state it
// uses. Called once the event loop has returned; a later use starts a fresh runtime.
void stop_runtime();

}  // namespace platform
