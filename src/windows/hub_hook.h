#pragma once

#include "util/page_hook.h"

namespace platform {
class App;
}

namespace windows {

// Calls a hook of the page in "main": the script is evaluated there on the event-loop thread and
// its result and failures are dropped. Without a hub window nothing happens.
util::HubHook hub_hook(platform::App& app);

}  // namespace windows
