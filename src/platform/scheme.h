#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/scheme_response.h"

namespace platform {

// Serves one request of the scheme; called on a worker thread, never on the event loop.
using SchemeServer =
    std::function<SchemeResponse(const std::string& path, const std::string& method)>;

// Registers "quillmar" on a web context: secure and CORS-enabled, never "local". Each request is
// served on a detached thread and finished on the event-loop thread.
void register_quillmar_scheme(WebKitWebContext* context, SchemeServer server);

// The shell's own embedded pages and scripts under "/.shell/", by request path.
std::optional<std::string_view> shell_resource(std::string_view path);

}  // namespace platform
