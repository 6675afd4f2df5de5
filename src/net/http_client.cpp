#include "net/http_client.h"

#include "net/http_module.h"
#include "util/module_loader.h"

namespace net {

std::optional<std::string_view> HttpAnswer::header(std::string_view lower_case_name) const {
  for (const auto& [name, value] : headers)
    if (name == lower_case_name) return value;
  return std::nullopt;
}

std::expected<HttpAnswer, std::string> perform(const HttpRequest& request,
                                               const HttpLimits& limits) {
  // Loaded by the first request (on the caller's worker thread), once for the process.
  static const auto entry =
      util::own_module_function<HttpPerformFn>(kHttpModule, kHttpPerformSymbol);
  if (!entry) return std::unexpected(entry.error());
  std::expected<HttpAnswer, std::string> out = std::unexpected(std::string());
  (*entry)(request, limits, out);
  return out;
}

}  // namespace net
