#include "control/hub.h"

#include "commands/labels.h"
#include "platform/app.h"
#include "platform/channel.h"
#include "platform/main_thread.h"

namespace control {

Hub app_hub(platform::App& app) {
  return [&app](HubRequest request, std::function<void()> unavailable) {
    platform::post_to_main(
        [&app, script = std::move(request.script), unavailable = std::move(unavailable)] {
          platform::WebviewWindow* hub = app.windows().find(commands::kHubLabel);
          // A request from an MCP client is for the hub's own page, not for a document it was sent
          // to.
          if (!hub || !hub->view || !platform::evaluate_in_own_page(hub->view, script))
            return unavailable();
        });
  };
}

}  // namespace control
