#include "shell/test_commands.h"

#ifdef QM_TEST_BUILD

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fcntl.h>

#include "commands/args.h"
#include "commands/body_bytes.h"
#include "platform/channel_format.h"
#include "platform/runtime.h"

namespace shell {

bool run_test_command(platform::App&, platform::CommandRequest& request) {
  if (request.name == "qm_test_echo") {
    if (auto* bytes = std::get_if<platform::Bytes>(&request.payload)) {
      request.responder.bytes(std::move(*bytes));
    } else if (auto* sealed = std::get_if<platform::SealedBytes>(&request.payload)) {
      // A sealed memfd can go back as it came: nobody can change it.
      util::UniqueFd copy(::fcntl(sealed->fd->get(), F_DUPFD_CLOEXEC, 0));
      if (copy)
        request.responder.sealed(std::move(copy), sealed->size);
      else
        request.responder.error("no descriptor");
    } else if (std::holds_alternative<platform::SharedBytes>(request.payload)) {
      // The page's process may reuse its buffer once answered: the bytes go back as a copy.
      if (auto read = commands::body_bytes(request.payload))
        request.responder.bytes(std::move(*read));
      else
        request.responder.error(platform::channel::kShortTransferText);
    } else
      request.responder.error(std::string(commands::kExpectedBytes));
    return true;
  }
  // Returns without answering, as a faulty command would.
  if (request.name == "qm_test_drop") return true;
  if (request.name == "qm_test_hold") {
    commands::Args args(request.name, request.payload, request.headers);
    auto ms = args.required<std::uint64_t>("ms");
    if (!ms) {
      request.responder.error(ms.error().text);
      return true;
    }
    auto timer = std::make_shared<boost::asio::steady_timer>(platform::shared_runtime(),
                                                             std::chrono::milliseconds(*ms));
    timer->async_wait([timer, held = *ms, responder = request.responder](auto) {
      responder.json(nlohmann::json{{"held", held}});
    });
    return true;
  }
  return false;
}

}  // namespace shell

#endif
