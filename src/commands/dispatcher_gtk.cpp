#include <algorithm>
#include <memory>

#include <boost/asio/post.hpp>

#include "commands/registry.h"
#include "platform/app.h"
#include "platform/runtime.h"

namespace commands {
namespace {

// Runs a command; one that fails inside still answers its page, and nothing unwinds into the event
// loop or a runtime thread.
void run_guarded(const CommandFn& fn, platform::App& app, platform::CommandRequest& request) {
  try {
    fn(app, request);
  } catch (const std::exception& e) {
    if (!request.responder.answered()) request.responder.error(std::string("error: ") + e.what());
  } catch (...) {
    if (!request.responder.answered()) request.responder.error("error: internal failure");
  }
}

}  // namespace

bool Dispatcher::dispatch(platform::App& app, platform::CommandRequest&& request) const {
  const Route to = route(request.name, request.label, suite_(app));
  if (!to.fn) return false;
  if (to.refusal) {
    request.responder.error(std::string(*to.refusal));
    return true;
  }
  const CommandFn* fn = to.fn;

  switch (to.entry->runs) {
    case Runs::event_loop:
      run_guarded(*fn, app, request);
      break;
    case Runs::runtime:
      boost::asio::post(
          platform::shared_runtime(),
          [&app, fn, request = std::move(request)]() mutable { run_guarded(*fn, app, request); });
      break;
    case Runs::blocking_pool: {
      // The pool's jobs are copyable functions; the request (descriptors among its bytes) is not.
      platform::Responder responder = request.responder;
      auto held = std::make_shared<platform::CommandRequest>(std::move(request));
      platform::post_blocking(std::move(responder),
                              [&app, fn, held] { run_guarded(*fn, app, *held); });
      break;
    }
  }
  return true;
}

}  // namespace commands
