#include <algorithm>
#include <memory>

#include <boost/asio/post.hpp>

#include "commands/args.h"
#include "commands/dispatcher.h"
#include "platform/app.h"
#include "platform/runtime.h"

namespace commands {
namespace {

// Runs a command where its row says, after its named arguments and then its caller rule: the
// first that fails answers. A command that fails inside still answers its page, and nothing
// unwinds into the event loop or a runtime thread.
void run_admitted(const Route& to, platform::App& app, platform::CommandRequest& request) {
  try {
    if (auto error = admission_error(to, Args(request.name, request.payload, request.headers)))
      return request.responder.error(std::move(*error));
    (*to.fn)(app, request);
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

  switch (to.entry->runs) {
    case Runs::event_loop:
      run_admitted(to, app, request);
      break;
    case Runs::runtime:
      boost::asio::post(
          platform::shared_runtime(),
          [&app, to, request = std::move(request)]() mutable { run_admitted(to, app, request); });
      break;
    case Runs::blocking_pool: {
      // The pool's jobs are copyable functions; the request (descriptors among its bytes) is not.
      platform::Responder responder = request.responder;
      auto held = std::make_shared<platform::CommandRequest>(std::move(request));
      platform::post_blocking(std::move(responder),
                              [&app, to, held] { run_admitted(to, app, *held); });
      break;
    }
  }
  return true;
}

}  // namespace commands
