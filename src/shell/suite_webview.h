#pragma once

#include <string>

#include "platform/webview.h"

namespace shell {

inline constexpr platform::Size kSuiteMinInnerSize{960, 600};

// The description of a hub or app window: the flags script, then the bridge, in the main frame.
platform::WebviewSpec build_suite_webview(platform::App& app, const std::string& label,
                                          const std::string& url, const std::string& title);

}  // namespace shell
