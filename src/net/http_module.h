#pragma once

#include <expected>
#include <string>

#include "net/http_client.h"

namespace net {

// The HTTP client's module (libcurl is loaded with it, on the first request) and its entry point.
inline constexpr std::string_view kHttpModule = "qmhttp";
inline constexpr const char* kHttpPerformSymbol = "qm_http_perform";
// `perform` itself; the answer is written to `out`, and no exception leaves it.
using HttpPerformFn = void(const HttpRequest& request, const HttpLimits& limits,
                           std::expected<HttpAnswer, std::string>& out);

}  // namespace net
