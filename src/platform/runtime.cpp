#include "platform/runtime.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

namespace platform {

boost::asio::io_context& shared_runtime() {
  static std::once_flag once;
  // Leaked on purpose: detached workers may still use it while the process exits.
  static boost::asio::io_context* context = nullptr;
  std::call_once(once, [] {
    context = new boost::asio::io_context();
    auto* guard = new boost::asio::executor_work_guard<boost::asio::io_context::executor_type>(
        context->get_executor());
    (void)guard;
    unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    for (unsigned i = 0; i < threads; ++i) {
      std::thread([] {
        for (;;) {
          try {
            context->run();
            return;
          } catch (...) {
            // A task's escaped exception must not end the process; keep serving.
          }
        }
      }).detach();
    }
  });
  return *context;
}

boost::asio::thread_pool& blocking_pool() {
  static auto* pool = new boost::asio::thread_pool(8);
  return *pool;
}

}  // namespace platform
