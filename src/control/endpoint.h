#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace control {

class ControlServer;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One HTTP request as the handler sees it: the method and the target as they stood in the request
// line (the target not decoded), the headers in arrival order, the whole body.
struct HttpRequest {
  std::string method;
  std::string target;
  HeaderList headers;
  std::string body;
};

// The one answer to a request: no body for 202 and 204.
struct HttpResponse {
  unsigned status = 200;
  std::optional<nlohmann::json> body;
  HeaderList headers;  // beyond the fixed ones, in this order
};

// The largest body taken; one byte more is refused with kTooLarge before anything else is looked
// at.
inline constexpr std::size_t kMaxBodyBytes = 4 * 1024 * 1024;
// How much of an "X-Quillmar-Session" header names a "/control" session.
inline constexpr std::size_t kSessionHeaderChars = 64;

// The answer to a body over kMaxBodyBytes (the connection is closed after it).
HttpResponse too_large_response();

// {"error": {"code", "message"}, "id", "jsonrpc": "2.0"}.
nlohmann::json jsonrpc_error(const nlohmann::json& id, std::int64_t code, std::string_view message);

// The value of the first header of that name, ignoring ASCII case.
std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name);

// The target before its first "?", and what follows it (empty when there is none).
std::pair<std::string, std::string> split_path_query(std::string_view target);

// Of the first 64 characters of a header value, only ASCII letters, digits, "-" and "_".
std::string clean_session_header(std::string_view value);

// The "/control" session name when a caller gives none.
std::string_view control_session_name();

// Checks one request in order (host, origin, path, token, query, method, content type, body,
// session), hands the message to the hub and makes the answer. Blocks while the hub works.
HttpResponse handle_control_request(const HttpRequest& request, ControlServer& server);

}  // namespace control
