/*
 * Runs each request's script in the WebKitGTK view of the window found under kHubLabel. Lookup and
 * evaluation happen in a task posted to the main thread, which calls `unavailable` when there is
 * no window or view.
 */
#include "control/hub_gtk.h"

#include "commands/labels.h"
#include "platform/app.h"
#include "platform/main_thread.h"

namespace control {

Hub app_hub(platform::App& app) {
  return [&app](const HubRequest& request, std::function<void()> unavailable) {
    // The task owns a copy of the script, since the request may be gone when it runs; `app` is
    // held by reference and must outlive it.
    platform::post_to_main([&app, script = request.script, unavailable = std::move(unavailable)] {
      platform::WebviewWindow* hub = app.windows().find(commands::kHubLabel);
      if (!hub || !hub->view) return unavailable();
      webkit_web_view_evaluate_javascript(hub->view, script.c_str(),
                                          static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    });
  };
}

}  // namespace control
