#pragma once

#include "platform/windows.h"

namespace platform {
class App;
}

namespace carry {

// Closes the hidden reader windows when the hub window goes.
void end_readers_with_hub(platform::App& app, platform::WebviewWindow& hub);

}  // namespace carry
