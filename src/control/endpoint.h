#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>

#include "control/hub_outcome.h"
#include "net/header_list.h"

namespace control {

class ControlServer;

// The one answer to a request: no body for 202 and 204.
struct HttpResponse {
  unsigned status = 200;
  std::optional<nlohmann::json> body;
  net::HeaderList headers;  // beyond the fixed ones, in this order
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
std::optional<std::string_view> find_header(const boost::beast::http::fields& headers,
                                            std::string_view name);

// The target before its first "?", and what follows it (empty when there is none).
std::pair<std::string, std::string> split_path_query(std::string_view target);

// Of the first 64 characters of a header value, only ASCII letters, digits, "-" and "_".
std::string clean_session_header(std::string_view value);

// The "/control" session name when a caller gives none.
std::string_view control_session_name();

// What the head alone decides (steps 1 to 8: length, host, origin, path, token, query, method,
// content type), given the body length the head announces (none when it is chunked). An answer
// ends the request before any body is read.
struct HeadVerdict {
  std::optional<HttpResponse> answer;
  bool token_shown = false;  // the request carried the valid token
};
// The request is the server skeleton's, as its parser gives it (the target not decoded).
HeadVerdict check_request_head(
    const boost::beast::http::request<boost::beast::http::string_body>& head,
    std::optional<std::uint64_t> body_length, ControlServer& server);

// A message that passed every check, on its way to the hub with its session.
struct HubMessage {
  nlohmann::json message;
  nlohmann::json id;  // the message's "id", null when it has none
  bool is_request = false;
  bool initialize = false;
  bool mcp = false;
  std::string session;
};

// Reads the body of a request that passed check_request_head (step 9) and finds its session
// (steps 10 and 11): an answer, or the message to hand to the hub.
std::variant<HttpResponse, HubMessage> take_message(
    const boost::beast::http::request<boost::beast::http::string_body>& request,
    ControlServer& server);

// The answer once the hub has spoken (steps 12 to 14); ends the session when the answer says so.
HttpResponse answer_from_hub(const HubMessage& message, HubOutcome outcome, ControlServer& server);

}  // namespace control
