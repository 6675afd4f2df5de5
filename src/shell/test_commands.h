#pragma once

#include "platform/channel.h"

namespace shell {

// Commands that exist only in test builds, to drive the channel from tests: "qm_test_echo" answers
// its raw body as raw bytes, "qm_test_hold" answers {"held": ms} after holding the reply `ms`
// milliseconds. Answers false for any other name.
bool run_test_command(platform::App& app, platform::CommandRequest& request);

}  // namespace shell
