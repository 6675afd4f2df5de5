#pragma once

// The hop of a LAN connection to the file readers and back: the job runs on a reader thread, its
// result comes back on the session server's thread through the server's runtime.

#include <pthread.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "live/net/session_thread.h"

namespace live::net {

inline constexpr const char* kFileReaderName = "qm-lan-read";

// Runs `job` on `readers` and gives back its result through `runtime`, which refuses it once the
// server has ended, so a late result never touches a runtime that is gone. None when the job
// failed, or when its result has not come back by `deadline` (the server has ended, or posting the
// result back failed): the caller answers as for a failed read.
template <typename T>
boost::asio::awaitable<std::optional<T>> on_readers(boost::asio::thread_pool& readers,
                                                    const ThreadRuntime& runtime,
                                                    std::chrono::steady_clock::time_point deadline,
                                                    std::function<T()> job) {
  namespace asio = boost::asio;
  struct Pending {
    std::optional<T> result;
    asio::steady_timer* wake = nullptr;
  };
  asio::steady_timer wake(co_await asio::this_coro::executor, deadline);
  auto pending = std::make_shared<Pending>();
  pending->wake = &wake;
  asio::post(readers, [weak = std::weak_ptr<Pending>(pending), runtime, job = std::move(job)] {
    // Nothing may leave a job of the pool: its thread would end the process.
    try {
      pthread_setname_np(pthread_self(), kFileReaderName);
      std::optional<T> result;
      try {
        result = job();
      } catch (...) {
        // No result: the caller answers as for a failed read.
      }
      runtime.post([weak, result = std::move(result)](asio::any_io_executor) mutable {
        if (auto p = weak.lock()) {
          p->result = std::move(result);
          if (p->wake) p->wake->cancel();
        }
      });
    } catch (...) {
      // The result could not be sent back: the caller gives up at its deadline.
    }
  });
  co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
  pending->wake = nullptr;
  co_return std::move(pending->result);
}

}  // namespace live::net
