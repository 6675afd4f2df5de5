#include "windows/hub_hook.h"

#include "commands/labels.h"
#include "platform/app.h"
#include "platform/channel.h"
#include "platform/main_thread.h"

namespace windows {

util::HubHook hub_hook(platform::App& app) {
  return [&app](std::string_view hook, const nlohmann::json& argument) {
    platform::post_to_main([&app, script = util::page_hook_script(hook, argument)] {
      platform::WebviewWindow* hub = app.windows().find(commands::kHubLabel);
      // What "main" shows may be a page's own document by now (a data or blob address it was
      // sent to); what the shell pushes (invite links among them) is for its own page only.
      if (hub) platform::evaluate_in_own_page(hub->view, script);
    });
  };
}

}  // namespace windows
