/*
 * Puts together the description of a suite window without creating the window, so the caller can
 * still set its size, position and maximized state before passing it on.
 */
#include "windows/suite_webview.h"

#include "platform/app.h"
#include "windows/web_policies.h"

namespace windows {
namespace {

std::string bridge_script() {
  GBytes* bytes = g_resources_lookup_data("/com/quillmar/orvane/bridge.js",
                                          G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  // A missing resource gives an empty text, and the spec is then made without a bridge script; no
  // error is reported.
  if (!bytes) return {};
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  // Copied by length into a string of its own, because the data belongs to the GBytes and may go
  // with the unref below.
  std::string text(data, size);
  g_bytes_unref(bytes);
  return text;
}

}  // namespace

platform::WebviewSpec build_suite_webview(platform::App& app, const std::string& label,
                                          const std::string& url, const std::string& title) {
  const auto& flags = app.states().get<ShellFlags>();
  platform::WebviewSpec spec;
  spec.label = label;
  spec.url = url;
  spec.title = title;
  spec.init_scripts.push_back(flags.script);
  if (auto bridge = bridge_script(); !bridge.empty())
    spec.init_scripts.push_back(std::move(bridge));
  spec.min_inner_size = kSuiteMinInnerSize;
  spec.suite_view = true;
  spec.handles_downloads = true;
  spec.on_created = attach_suite_policies;
  return spec;
}

}  // namespace windows
