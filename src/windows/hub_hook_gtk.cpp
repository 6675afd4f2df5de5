/*
 * Carries hook calls to the main thread and runs them as script in the hub's view.
 */
#include "windows/hub_hook.h"

#include "commands/labels.h"
#include "platform/app.h"
#include "platform/main_thread.h"

namespace windows {

util::HubHook hub_hook(platform::App& app) {
  return [&app](std::string_view hook, const nlohmann::json& argument) {
    // The script is built before posting, since `hook` and `argument` are only borrowed for this
    // call. `app` is held by reference and must outlive the task.
    platform::post_to_main([&app, script = util::page_hook_script(hook, argument)] {
      platform::WebviewWindow* hub = app.windows().find(commands::kHubLabel);
      if (!hub) return;
      webkit_web_view_evaluate_javascript(hub->view, script.c_str(),
                                          static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    });
  };
}

}  // namespace windows
