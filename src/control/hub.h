#pragma once

#include "control/hand_over.h"

namespace platform {
class App;
}

namespace control {

// The hub page of this application: each request's script is evaluated in the window "main" on
// the event-loop thread (its result is not looked at); without that window the request is given
// up at once.
Hub app_hub(platform::App& app);

}  // namespace control
