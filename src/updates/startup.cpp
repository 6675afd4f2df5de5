#include "updates/startup.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace updates {

void startup_update_check(boost::asio::io_context& runtime, boost::asio::thread_pool& pool,
                          Updates& updates, std::shared_ptr<const CheckEnv> env,
                          std::chrono::milliseconds delay) {
  auto timer = std::make_shared<boost::asio::steady_timer>(runtime, delay);
  timer->async_wait([timer, &pool, &updates, env](const boost::system::error_code& ec) {
    if (ec) return;
    boost::asio::post(pool, [&updates, env] {
      try {
        (void)run_update_check(updates, *env, /*interactive=*/false);
      } catch (...) {
        // Nobody waits for this check; a failure leaves the shell as it was.
      }
    });
  });
}

}  // namespace updates
