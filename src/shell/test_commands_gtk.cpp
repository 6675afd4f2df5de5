/*
 * In test builds, sends a raw body straight back or holds a reply on a timer of the shared
 * runtime. The result says whether the name was recognised, not whether the command succeeded, so
 * a request answered with an error also returns true.
 */
#include "shell/test_commands.h"

#ifdef QM_TEST_BUILD

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "commands/args.h"
#include "platform/runtime.h"

namespace shell {

bool run_test_command(platform::App&, platform::CommandRequest& request) {
  if (request.name == "qm_test_echo") {
    if (auto* bytes = std::get_if<platform::Bytes>(&request.payload))
      request.responder.bytes(std::move(*bytes));
    else
      request.responder.error("expected bytes");
    return true;
  }
  if (request.name == "qm_test_hold") {
    commands::Args args(request.name, request.payload, request.headers);
    auto ms = args.required<std::uint64_t>("ms");
    if (!ms) {
      request.responder.error(ms.error().text);
      return true;
    }
    auto timer = std::make_shared<boost::asio::steady_timer>(platform::shared_runtime(),
                                                             std::chrono::milliseconds(*ms));
    // The handler owns a share of the timer and a copy of the responder, because this function has
    // returned by the time it fires. Without that share the timer would be destroyed on return and
    // the wait cancelled.
    timer->async_wait([timer, held = *ms, responder = request.responder](auto) {
      responder.json(nlohmann::json{{"held", held}});
    });
    return true;
  }
  return false;
}

}  // namespace shell

#endif
