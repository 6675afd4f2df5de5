/*
 * Turns an HTTP request into either a finished refusal or a HubMessage, and the hub's outcome back
 * into an HTTP response. check_request_head has to pass before take_message is called, since
 * take_message tests neither host nor token; answer_from_hub comes last and shapes its reply from
 * the id, session and flags that take_message stored. No state is kept here between calls: port,
 * token and sessions belong to the ControlServer passed in. Refusals carry a null JSON-RPC id
 * until the body has been read as an object.
 */
#include "control/endpoint.h"

#include <limits>

#include "control/server.h"
#include "util/ascii.h"
#include "util/strict_json.h"

namespace control {
namespace {

namespace http = boost::beast::http;
using nlohmann::json;
using Request = http::request<http::string_body>;

constexpr std::int64_t kServerError = -32000;
constexpr std::int64_t kParseError = -32700;
constexpr std::int64_t kInvalidRequest = -32600;
// Travels inside a 200 reply, unlike the codes above, which go with a 4xx status: the HTTP
// exchange worked, but the hub gave nothing to pass on.
constexpr std::int64_t kInternalError = -32603;
// An answer with this code ends the request's session.
constexpr std::int64_t kSessionEndCode = -32002;

constexpr std::string_view kMcpPath = "/mcp";
constexpr std::string_view kControlPath = "/control";
constexpr std::string_view kSessionHeader = "Mcp-Session-Id";
constexpr std::string_view kControlSessionHeader = "X-Quillmar-Session";
// clean_session_header drops colons, so a caller's own name can't contain one and the first colon
// ends the prefix.
constexpr std::string_view kControlSessionPrefix = "control:";
constexpr std::string_view kBearer = "Bearer ";
constexpr std::string_view kJsonType = "application/json";

constexpr std::string_view kTooLarge = "Too large";
constexpr std::string_view kForbiddenHost = "Forbidden host";
constexpr std::string_view kFromWebPage = "Requests from web pages are refused";
constexpr std::string_view kNotFound = "Not found";
constexpr std::string_view kTokenNeeded = "A valid token is needed (Authorization: Bearer …)";
constexpr std::string_view kNoQuery = "No query strings";
constexpr std::string_view kNoSuchSession = "No such session";
constexpr std::string_view kNoEventStream = "No event stream here: POST JSON-RPC messages";
constexpr std::string_view kPostOnly = "POST only";
constexpr std::string_view kWrongType = "Content-Type must be application/json";
constexpr std::string_view kParseErrorText = "Parse error";
constexpr std::string_view kNoBatches = "Batches are not supported";
constexpr std::string_view kInvalidRequestText = "Invalid request";
constexpr std::string_view kSessionRequired = "Mcp-Session-Id is required (initialize first)";
constexpr std::string_view kSessionEnded = "This session has ended; initialize again";
constexpr std::string_view kInternalErrorText = "Internal error";
constexpr std::string_view kNoAnswer = "No answer";
constexpr std::string_view kRealm = "Bearer realm=\"Quillmar Orvane\"";

HttpResponse refuse(unsigned status, std::int64_t code, std::string_view message,
                    const json& id = nullptr, net::HeaderList headers = {}) {
  return {status, jsonrpc_error(id, code, message), std::move(headers)};
}

bool host_is_ours(std::optional<std::string_view> host, std::uint16_t port) {
  const std::string wanted = ":" + std::to_string(port);
  const std::string lower = util::ascii_lowercase(host.value_or(""));
  return lower == "127.0.0.1" + wanted || lower == "localhost" + wanted;
}

// Accepts the bare type or the type followed by parameters: "application/json; charset=utf-8"
// passes, while "application/jsonp" fails on the "p". A missing header fails the prefix test.
bool content_type_is_json(std::optional<std::string_view> value) {
  const std::string lower = util::ascii_lowercase(value.value_or(""));
  if (!lower.starts_with(kJsonType)) return false;
  // An exact match must return here: the character one past the end reads as '\0', which the last
  // test would refuse.
  if (lower.size() == kJsonType.size()) return true;
  const char next = lower[kJsonType.size()];
  return next == ';' || next == ' ';
}

// The method rules for anything but POST; none lets a POST go on.
std::optional<HttpResponse> answer_other_method(const Request& request, std::string_view path,
                                                ControlServer& server) {
  const auto method_is = [&](std::string_view name) {
    return util::equals_ignoring_ascii_case(request.method_string(), name);
  };
  if (method_is("POST")) return std::nullopt;
  const bool mcp = path == kMcpPath;
  // DELETE on "/control" falls through to the 405 below. A missing session header and an unknown
  // session get the same 404.
  if (method_is("DELETE") && mcp) {
    const auto session = find_header(request, kSessionHeader);
    if (session && server.drop_mcp_session(*session)) return HttpResponse{204, std::nullopt, {}};
    return refuse(404, kServerError, kNoSuchSession);
  }
  if (method_is("GET"))
    return refuse(405, kServerError, kNoEventStream, nullptr, {{"Allow", "POST, DELETE"}});
  return refuse(405, kServerError, kPostOnly, nullptr, {{"Allow", mcp ? "POST, DELETE" : "POST"}});
}

// An answer that closes its session: an error whose code is a whole number in the signed 64-bit
// range, given to an initialize or carrying the session-end code.
bool ends_session(const json& answer, bool initialize) {
  if (!answer.is_object()) return false;
  const auto error = answer.find("error");
  if (error == answer.end() || !error->is_object()) return false;
  const auto code = error->find("code");
  if (code == error->end() || !code->is_number_integer()) return false;
  // Such a value would wrap in the signed read below: 18446744073709519614 would turn into -32002
  // and end a session by accident.
  if (code->is_number_unsigned() &&
      code->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
    return false;
  // take_message opens the session before the hub sees the initialize, so any error code there
  // must close it again, or a failed initialize would leave a session behind.
  return initialize || code->get<std::int64_t>() == kSessionEndCode;
}

}  // namespace

// The refused body may still be arriving unread; on a connection kept open its bytes would be
// taken for the next request.
HttpResponse too_large_response() {
  return refuse(413, kServerError, kTooLarge, nullptr, {{"Connection", "close"}});
}

// nlohmann/json makes a braced list an object when each element is a pair that starts with a
// string; adding an element of another shape would turn the object into an array.
json jsonrpc_error(const json& id, std::int64_t code, std::string_view message) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

// The view points into `headers` and is valid only while those fields live unchanged. A header
// that is present but empty gives an empty view, not nullopt, so an empty Origin still counts as
// sent.
std::optional<std::string_view> find_header(const http::fields& headers, std::string_view name) {
  // Beast's fields look names up ignoring ASCII case, and of several the first that came.
  const auto found = headers.find(name);
  if (found == headers.end()) return std::nullopt;
  return found->value();
}

// Only the first "?" splits: "/mcp?a?b" gives "/mcp" and "a?b". "/mcp?" and "/mcp" give the same
// result, so a caller that must tell them apart has to search the target itself.
std::pair<std::string, std::string> split_path_query(std::string_view target) {
  const auto mark = target.find('?');
  if (mark == std::string_view::npos) return {std::string(target), {}};
  return {std::string(target.substr(0, mark)), std::string(target.substr(mark + 1))};
}

// The limit counts characters before filtering, dropped ones included: 64 spaces followed by "a"
// give an empty string. Different values can end up as the same name, as "a b" and "ab" do.
std::string clean_session_header(std::string_view value) {
  std::string out;
  std::size_t characters = 0;
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    // A UTF-8 continuation byte belongs to the character before it.
    if ((byte & 0xC0) != 0x80 && ++characters > kSessionHeaderChars) break;
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
    if (keep) out += c;
  }
  return out;
}

std::string_view control_session_name() {
  return "control";
}

// The first failing check decides the answer. Host and Origin come before the token, so their 403
// says nothing about whether the token was right, and token_shown is set only on the returns after
// the token check.
HeadVerdict check_request_head(const Request& head, std::optional<std::uint64_t> body_length,
                               ControlServer& server) {
  // Exactly kMaxBodyBytes still passes. A chunked request has no length yet, so this test can't
  // judge it.
  if (body_length && *body_length > kMaxBodyBytes) return {too_large_response()};
  // A second Host leaves in doubt which one a proxy or client meant.
  if (head.count(http::field::host) > 1 || !host_is_ours(find_header(head, "Host"), server.port()))
    return {refuse(403, kServerError, kForbiddenHost)};
  if (find_header(head, "Origin")) return {refuse(403, kServerError, kFromWebPage)};

  const auto [path, query] = split_path_query(head.target());
  if (path != kMcpPath && path != kControlPath) return {refuse(404, kServerError, kNotFound)};

  const auto authorization = find_header(head, "Authorization");
  // The prefix includes its space, so "Bearer abc" leaves "abc" to compare. The prefix test must
  // come first, as it guarantees that substr starts within the value.
  if (!authorization || !authorization->starts_with(kBearer) ||
      !server.token_matches(authorization->substr(kBearer.size())))
    return {refuse(401, kServerError, kTokenNeeded, nullptr,
                   {{"WWW-Authenticate", std::string(kRealm)}})};

  // Looks for the mark itself, because "/mcp?" has an empty query and must be refused too.
  if (head.target().find('?') != std::string_view::npos)
    return {refuse(400, kServerError, kNoQuery), true};
  if (auto answer = answer_other_method(head, path, server)) return {std::move(*answer), true};
  if (!content_type_is_json(find_header(head, "Content-Type")))
    return {refuse(415, kServerError, kWrongType), true};
  return {std::nullopt, true};
}

std::variant<HttpResponse, HubMessage> take_message(const Request& request, ControlServer& server) {
  auto parsed = util::parse_strict_json(request.body());
  if (!parsed) return refuse(400, kParseError, kParseErrorText);
  if (parsed->is_array()) return refuse(400, kInvalidRequest, kNoBatches);
  if (!parsed->is_object()) return refuse(400, kInvalidRequest, kInvalidRequestText);

  HubMessage taken;
  taken.message = std::move(*parsed);
  const json& message = taken.message;
  const auto id_member = message.find("id");
  // A missing id and an explicit null look alike from here on; is_request keeps them apart.
  taken.id = id_member != message.end() ? *id_member : json(nullptr);
  const auto method = message.find("method");
  // {"id":null,"method":"x"} counts as a request. A notification (no id) and a client's own
  // response (no method) don't, and get a 202 without a body.
  taken.is_request = id_member != message.end() && method != message.end();
  taken.mcp = split_path_query(request.target()).first == kMcpPath;
  // A method that isn't a string compares unequal instead of throwing. On "/control", "initialize"
  // is an ordinary message.
  taken.initialize = taken.mcp && method != message.end() && *method == "initialize";

  if (taken.initialize) {
    taken.session = server.begin_mcp_session();
  } else if (taken.mcp) {
    const auto named = find_header(request, kSessionHeader);
    if (!named) return refuse(400, kServerError, kSessionRequired, taken.id);
    taken.session = std::string(*named);
    if (!server.has_mcp_session(taken.session))
      return refuse(404, kServerError, kSessionEnded, taken.id);
  } else {
    std::string name = clean_session_header(
        find_header(request, kControlSessionHeader).value_or(control_session_name()));
    // A header such as "!!!" is present but cleans to nothing; it shares the default session
    // "control:control" with callers that send none.
    if (name.empty()) name = control_session_name();
    taken.session = std::string(kControlSessionPrefix) + name;
    server.enter_control_session(taken.session);
  }
  // Reached only after the refusals above, so a refused message doesn't touch a session.
  server.touch_session(taken.session);
  return taken;
}

HttpResponse answer_from_hub(const HubMessage& message, HubOutcome outcome, ControlServer& server) {
  std::optional<json> answer;
  if (outcome.kind == HubOutcome::Kind::no_result)
    answer = jsonrpc_error(message.id, kInternalError, kInternalErrorText);
  else if (outcome.kind == HubOutcome::Kind::value)
    answer = std::move(outcome.value);

  // Must precede the 202 return, so that an answer to a message without an id can end the session
  // too. A timed-out initialize arrives as no_result, becomes kInternalError and drops its
  // session; a timeout on another message leaves the session open.
  if (answer && ends_session(*answer, message.initialize)) server.drop_session(message.session);

  net::HeaderList headers;
  if (message.mcp) headers.emplace_back(std::string(kSessionHeader), message.session);
  if (!message.is_request) return {202, std::nullopt, std::move(headers)};
  // Only a null_answer gets here without an answer; a request still needs a reply carrying its id.
  if (!answer) answer = jsonrpc_error(message.id, kInternalError, kNoAnswer);
  return {200, std::move(answer), std::move(headers)};
}

}  // namespace control
