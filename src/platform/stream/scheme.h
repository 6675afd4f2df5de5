#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/scheme_response.h"

namespace platform {

// Serves one request of the scheme; called on a worker thread, never on the event loop. `path` is
// the address's path, still percent-encoded; none when the address does not parse.
using SchemeServer = std::function<SchemeResponse(const std::optional<std::string>& path,
                                                  const std::string& method)>;

// Registers "quillmar" on a web context: secure and CORS-enabled, never "local". Each request is
// served on the blocking pool and finished on the event-loop thread.
void register_quillmar_scheme(WebKitWebContext* context, SchemeServer server);

// The app's embedded file at `path` (a request path such as "/.shell/i18n.js") under the resource
// prefix `resources`.
std::optional<std::string_view> shell_resource(std::string_view resources, std::string_view path);

}  // namespace platform
