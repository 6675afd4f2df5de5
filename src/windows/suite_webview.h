#pragma once

#include <string>

#include "platform/webview.h"

namespace windows {

inline constexpr platform::Size kSuiteMinInnerSize{960, 600};

// The one-line script that publishes the build's flags to pages as window.__qmShellFlags: a
// managed state, made by setup from the configuration; every suite view runs it first.
struct ShellFlags {
  std::string script;
};

// The description of a hub or app window: the flags script, then the bridge, in the main frame.
platform::WebviewSpec build_suite_webview(platform::App& app, const std::string& label,
                                          const std::string& url, const std::string& title);

}  // namespace windows
