/*
 * Checks the control server's HTTP side by sending raw requests over loopback to a
 * ControlServerTest and reading status, headers and body. The tests follow a request's path: the
 * checks that refuse it, the session it belongs to, the hub's answer turned into JSON-RPC, and the
 * life of the connection. The fixture's hub picks its behaviour by the method name and records
 * each message, so a test can also tell what got through. Each test starts its own server, so
 * sessions and connections are not shared between them.
 */
#include <algorithm>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "control/connection.h"
#include "control/endpoint.h"
#include "control_fixture.h"

namespace {

using control_test::ControlServerTest;
using nlohmann::json;
using testing_support::RawConnection;
using testing_support::RawResponse;

// Replaces every occurrence, going on after the inserted text so that a replacement is never
// searched again. `from` must not be empty: an empty one matches at every position and the loop
// would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// One request that must be refused, and the whole answer expected for it.
struct RefusalCase {
  // Shown when the row fails, to tell the rows apart.
  std::string_view what;
  std::string_view head;  // request line and headers; {host}, {port}, {other-port}, {token}
  std::string_view body;
  int status;
  // The JSON-RPC error code inside the body, apart from the HTTP status: -32700 for text that does
  // not parse, -32600 for JSON that is no single request object, -32000 for the other refusals
  // here.
  int code;
  std::string_view message;
  // The id the answer repeats. It stays null for a request refused before its message has been
  // read; the two rows that fail on the session expect the 7 of kList.
  json id = nullptr;
  std::string_view header = {};  // one more header the answer must carry, "Name: value"
};

// Holds a placeholder itself, so it has to be put in before {token} is replaced.
constexpr std::string_view kAuth = "Authorization: Bearer {token}\r\n";
constexpr std::string_view kList = R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})";

// Each check of the endpoint in its order: every request passes the checks before the one it
// fails, so a check running too early or too late shows as a wrong answer.
const RefusalCase kRefusals[] = {
    {"a body one byte over 4 MiB, even from a foreign host",
     "POST /mcp HTTP/1.1\r\nHost: example.com\r\nContent-Length: 4194305\r\n", "{", 413, -32000,
     "Too large", nullptr, "Connection: close"},
    {"the loopback address without a port",
     "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: null\r\n", kList, 403, -32000,
     "Forbidden host"},
    {"the IPv6 loopback", "POST /mcp HTTP/1.1\r\nHost: [::1]:{port}\r\n", kList, 403, -32000,
     "Forbidden host"},
    {"another port", "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{other-port}\r\n", kList, 403, -32000,
     "Forbidden host"},
    {"no host at all", "POST /mcp HTTP/1.1\r\n", kList, 403, -32000, "Forbidden host"},
    {"an Origin of null, before the path is looked at",
     "POST /nowhere HTTP/1.1\r\nHost: {host}\r\nOrigin: null\r\n", kList, 403, -32000,
     "Requests from web pages are refused"},
    {"a trailing slash", "POST /mcp/ HTTP/1.1\r\nHost: {host}\r\n", kList, 404, -32000,
     "Not found"},
    {"an upper-case path", "POST /MCP HTTP/1.1\r\nHost: {host}\r\n", kList, 404, -32000,
     "Not found"},
    {"a query without a token", "POST /mcp?x=1 HTTP/1.1\r\nHost: {host}\r\n", kList, 401, -32000,
     "A valid token is needed (Authorization: Bearer …)", nullptr,
     "WWW-Authenticate: Bearer realm=\"Quillmar Orvane\""},
    {"a lower-case scheme",
     "POST /mcp HTTP/1.1\r\nHost: {host}\r\nAuthorization: bearer {token}\r\n", kList, 401, -32000,
     "A valid token is needed (Authorization: Bearer …)", nullptr,
     "WWW-Authenticate: Bearer realm=\"Quillmar Orvane\""},
    {"a token one character short",
     "POST /mcp HTTP/1.1\r\nHost: {host}\r\nAuthorization: Bearer {short-token}\r\n", kList, 401,
     -32000, "A valid token is needed (Authorization: Bearer …)"},
    {"a query with the token", "POST /mcp?x=1 HTTP/1.1\r\nHost: {host}\r\n{auth}", kList, 400,
     -32000, "No query strings"},
    {"an empty query", "POST /control? HTTP/1.1\r\nHost: {host}\r\n{auth}", kList, 400, -32000,
     "No query strings"},
    {"GET asks for an event stream", "GET /control HTTP/1.1\r\nHost: {host}\r\n{auth}", "", 405,
     -32000, "No event stream here: POST JSON-RPC messages", nullptr, "Allow: POST, DELETE"},
    {"PUT on /mcp", "PUT /mcp HTTP/1.1\r\nHost: {host}\r\n{auth}", kList, 405, -32000, "POST only",
     nullptr, "Allow: POST, DELETE"},
    {"DELETE on /control", "DELETE /control HTTP/1.1\r\nHost: {host}\r\n{auth}", "", 405, -32000,
     "POST only", nullptr, "Allow: POST"},
    {"DELETE without a session", "DELETE /mcp HTTP/1.1\r\nHost: {host}\r\n{auth}", "", 404, -32000,
     "No such session"},
    {"DELETE of an unknown session",
     "DELETE /mcp HTTP/1.1\r\nHost: {host}\r\n{auth}Mcp-Session-Id: 0123\r\n", "", 404, -32000,
     "No such session"},
    {"no content type", "POST /mcp HTTP/1.1\r\nHost: {host}\r\n{auth}", kList, 415, -32000,
     "Content-Type must be application/json"},
    {"a longer type name",
     "POST /mcp HTTP/1.1\r\nHost: {host}\r\n{auth}Content-Type: application/json-patch\r\n", kList,
     415, -32000, "Content-Type must be application/json"},
    {"a text type", "POST /mcp HTTP/1.1\r\nHost: {host}\r\n{auth}Content-Type: text/plain\r\n",
     kList, 415, -32000, "Content-Type must be application/json"},
    {"a batch", "POST /mcp HTTP/1.1\r\nHost: {host}\r\n{auth}{json}", "[]", 400, -32600,
     "Batches are not supported"},
    {"a bare number", "POST /mcp HTTP/1.1\r\nHost: {host}\r\n{auth}{json}", "5", 400, -32600,
     "Invalid request"},
    {"a lone brace", "POST /mcp HTTP/1.1\r\nHost: {host}\r\n{auth}{json}", "{", 400, -32700,
     "Parse error"},
    {"an empty body", "POST /mcp HTTP/1.1\r\nHost: {host}\r\n{auth}{json}", "", 400, -32700,
     "Parse error"},
    {"an id given twice", "POST /mcp HTTP/1.1\r\nHost: {host}\r\n{auth}{json}",
     R"({"id":1,"id":2})", 400, -32700, "Parse error"},
    {"no session header", "POST /mcp HTTP/1.1\r\nHost: {host}\r\n{auth}{json}", kList, 400, -32000,
     "Mcp-Session-Id is required (initialize first)", 7},
    {"a session never made",
     "POST /mcp HTTP/1.1\r\nHost: {host}\r\n{auth}{json}Mcp-Session-Id: 0123\r\n", kList, 404,
     -32000, "This session has ended; initialize again", 7},
};

TEST(ControlEndpoint, RefusesEachFailedCheckWithItsAnswer) {
  ControlServerTest server;
  // The fixture leaves the port at 0 when the server did not start; without this stop every row
  // would fail for that one reason.
  ASSERT_NE(server.port(), 0);
  const std::string port = std::to_string(server.port());
  for (const auto& c : kRefusals) {
    std::string head(c.head);
    // {auth} goes first because its text brings in another {token}. The other names cannot be
    // mistaken for one another, since the opening brace is part of the match: {port} is not found
    // inside {other-port}.
    head = replace_all(head, "{auth}", kAuth);
    head = replace_all(head, "{json}", "Content-Type: application/json\r\n");
    head = replace_all(head, "{host}", server.host());
    // Only the Host header names this port; the request still goes to the server's own.
    head = replace_all(head, "{other-port}", std::to_string(server.port() + 1));
    head = replace_all(head, "{port}", port);
    head = replace_all(head, "{short-token}", server.token().substr(1));
    head = replace_all(head, "{token}", server.token());
    // The oversized row brings its own Content-Length of 4194305 with a body of one byte, so the
    // refusal has to come from the declared size. The other rows get the true length of their
    // body.
    if (head.find("Content-Length") == std::string::npos)
      head += "Content-Length: " + std::to_string(c.body.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";

    const RawResponse response =
        testing_support::raw_exchange(server.port(), head + std::string(c.body));
    EXPECT_EQ(response.status, c.status) << c.what;
    EXPECT_EQ(response.header("Content-Type"), "application/json") << c.what;
    // Compares the text and not the parsed JSON, so key order and spacing count too.
    EXPECT_EQ(response.body, control::jsonrpc_error(c.id, c.code, c.message).dump()) << c.what;
    if (!c.header.empty()) {
      // Cuts at the first ": ". In "Allow: POST, DELETE" that is position 5, so the name is
      // "Allow" and the value starts at 7.
      const auto colon = c.header.find(": ");
      EXPECT_EQ(response.header(c.header.substr(0, colon)), c.header.substr(colon + 2)) << c.what;
    }
  }
  // The hub saw none of these requests: each was answered before it was handed on.
  EXPECT_TRUE(server.seen().empty());
}

TEST(ControlEndpoint, PassesHostAndTypeInAnyCaseAndABodyOfExactly4MiB) {
  ControlServerTest server;
  const json message = {{"jsonrpc", "2.0"}, {"id", 3}, {"method", "tools/list"}};
  struct Passing {
    std::string host;
    std::string type;
    std::string body;
  };
  std::string padded = message.dump();
  // Spaces after the opening brace leave the JSON's meaning alone. Adding the limit less the
  // present size makes the body exactly as long as the limit, one byte below the row refused with
  // 413.
  padded.insert(1, control::kMaxBodyBytes - padded.size(), ' ');
  // The rows vary one thing each: the host's case, the type's case with a parameter, a space after
  // the type instead of a semicolon, and the size.
  const Passing passing[] = {
      {"LOCALHOST:" + std::to_string(server.port()), "application/json", message.dump()},
      {server.host(), "Application/JSON; charset=UTF-8", message.dump()},
      {server.host(), "application/json charset", message.dump()},
      {server.host(), "application/json", padded},
  };
  for (const auto& p : passing) {
    const std::string bytes = "POST /control HTTP/1.1\r\nHost: " + p.host +
                              "\r\nAuthorization: Bearer " + server.token() +
                              "\r\nContent-Type: " + p.type +
                              "\r\nContent-Length: " + std::to_string(p.body.size()) +
                              "\r\nConnection: close\r\n\r\n" + p.body;
    const RawResponse response = testing_support::raw_exchange(server.port(), bytes);
    EXPECT_EQ(response.status, 200) << p.host << " " << p.type << " " << p.body.size();
    // The message's id comes back, and the session is the default name because no
    // X-Quillmar-Session header was sent.
    EXPECT_EQ(response.body, R"({"id":3,"jsonrpc":"2.0","result":{"session":"control:control"}})");
  }
}

TEST(ControlEndpoint, McpSessionFromInitializeToDelete) {
  ControlServerTest server;
  const json initialize = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}};
  // An initialize makes a new session whatever session header it carries, so this unknown one is
  // not refused.
  const RawResponse made = server.post("/mcp", initialize, "Mcp-Session-Id: ignored\r\n");
  ASSERT_EQ(made.status, 200);
  const std::string session = made.header("Mcp-Session-Id").value_or("");
  ASSERT_EQ(session.size(), 32u);
  // Lower-case hex digits only; isxdigit alone would let A to F through.
  EXPECT_TRUE(
      std::ranges::all_of(session, [](char c) { return std::isxdigit(c) && !std::isupper(c); }));
  // Fixed headers first, in order, then the session.
  std::vector<std::string> names;
  for (const auto& [name, value] : made.headers) names.push_back(name);
  const std::vector<std::string> leading(names.begin(), names.begin() + 4);
  EXPECT_EQ(leading, (std::vector<std::string>{"Content-Type", "Cache-Control",
                                               "X-Content-Type-Options", "Mcp-Session-Id"}));
  EXPECT_EQ(made.header("Cache-Control"), "no-store");
  EXPECT_EQ(made.header("X-Content-Type-Options"), "nosniff");

  const std::string in_session = "Mcp-Session-Id: " + session + "\r\n";
  const json list = {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}};
  const RawResponse listed = server.post("/mcp", list, in_session);
  EXPECT_EQ(listed.status, 200);
  // The hub puts the session it was given into its result, so this shows that the header's id
  // reached it.
  EXPECT_EQ(json::parse(listed.body)["result"]["session"], session);
  EXPECT_EQ(listed.header("Mcp-Session-Id"), session);

  // A notification: 202 without a body, after the hub has had it.
  const RawResponse noted = server.post(
      "/mcp", {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}, in_session);
  EXPECT_EQ(noted.status, 202);
  EXPECT_EQ(noted.body, "");
  EXPECT_EQ(noted.header("Mcp-Session-Id"), session);
  // The hub records a message before it replies, so the last one seen is the notification.
  EXPECT_EQ(server.seen().back().first["method"], "notifications/initialized");
  // A client's response (no method) is no request either.
  EXPECT_EQ(server.post("/mcp", {{"jsonrpc", "2.0"}, {"id", 9}, {"result", {}}}, in_session).status,
            202);

  // Built by hand since post() can only send POST. It has no Content-Type, which DELETE does not
  // need.
  const std::string del = "DELETE /mcp HTTP/1.1\r\nHost: " + server.host() +
                          "\r\nAuthorization: Bearer " + server.token() + "\r\n" + in_session +
                          "Content-Length: 0\r\nConnection: close\r\n\r\n";
  const RawResponse deleted = testing_support::raw_exchange(server.port(), del);
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  // The same DELETE again finds no session, as the first one removed it.
  EXPECT_EQ(testing_support::raw_exchange(server.port(), del).status, 404);
  const RawResponse ended = server.post("/mcp", list, in_session);
  EXPECT_EQ(ended.status, 404);
  // The error repeats id 2 from the message, so the body is read before the session is looked up.
  EXPECT_EQ(ended.body,
            control::jsonrpc_error(2, -32000, "This session has ended; initialize again").dump());
}

TEST(ControlEndpoint, ControlSessionsAreNamedByTheirCleanedHeader) {
  ControlServerTest server;
  struct NameCase {
    std::string header;
    std::string session;
  };
  // Characters that are not allowed are dropped: "my tool/1" loses its space and slash and becomes
  // "mytool1". When nothing is left, or no header came, the name is "control". The cut to 64
  // characters comes before the dropping, which is why the last row ends with 63 letters.
  const NameCase cases[] = {
      {"", "control:control"},
      {"X-Quillmar-Session: !!!/ ..\r\n", "control:control"},
      {"X-Quillmar-Session: my tool/1\r\n", "control:mytool1"},
      {"X-Quillmar-Session: " + std::string(70, 'a') + "\r\n", "control:" + std::string(64, 'a')},
      // A character beyond ASCII counts toward the 64 and is dropped.
      {"X-Quillmar-Session: \xc3\xa9" + std::string(70, 'b') + "\r\n",
       "control:" + std::string(63, 'b')},
  };
  for (const auto& c : cases) {
    const RawResponse response =
        server.post("/control", {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "x"}}, c.header);
    EXPECT_EQ(response.status, 200) << c.header;
    // A name on "/control" is chosen by the client, so no session id is sent back.
    EXPECT_FALSE(response.header("Mcp-Session-Id")) << c.header;
    EXPECT_EQ(server.seen().back().second, c.session) << c.header;
  }
}

TEST(ControlEndpoint, HubAnswersBecomeJsonRpcAnswers) {
  ControlServerTest server;
  const std::string session = server.initialize();
  const std::string in_session = "Mcp-Session-Id: " + session + "\r\n";
  // The method is what tells the fixture's hub how to behave, so each call picks one kind of
  // answer.
  const auto ask = [&](std::string_view method) {
    return server.post("/mcp", {{"jsonrpc", "2.0"}, {"id", 5}, {"method", method}}, in_session);
  };
  struct AnswerCase {
    std::string_view method;
    json body;
  };
  // The first two errors repeat the request's id 5, while the one for a page without a listener
  // carries a null id.
  const AnswerCase cases[] = {
      {"null", control::jsonrpc_error(5, -32603, "No answer")},
      {"no-hub", control::jsonrpc_error(5, -32603, "Internal error")},
      {"missing", control::jsonrpc_error(nullptr, -32603, "Orvane's hub is not listening")},
  };
  for (const auto& c : cases) {
    const RawResponse response = ask(c.method);
    // The request itself was accepted, so the HTTP status stays 200 and the failure is told in the
    // body.
    EXPECT_EQ(response.status, 200) << c.method;
    EXPECT_EQ(response.body, c.body.dump()) << c.method;
  }
  // None of these ended the session; the session-end code does.
  EXPECT_EQ(ask("tools/list").status, 200);
  // The client still gets the hub's error with its code; the session is gone from the next request
  // on, as the line below shows.
  EXPECT_EQ(json::parse(ask("end").body)["error"]["code"], -32002);
  EXPECT_EQ(ask("tools/list").status, 404);

  // An initialize that fails ends the session it made, though the answer names it.
  const RawResponse failed = server.post(
      "/mcp", {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", "no-hub"}});
  // The text "no-hub" in params makes the hub unavailable for this initialize, yet the answer is a
  // 200 with a session id. That id must already be useless.
  EXPECT_EQ(failed.status, 200);
  const std::string lost = failed.header("Mcp-Session-Id").value_or("");
  EXPECT_EQ(lost.size(), 32u);
  EXPECT_EQ(server
                .post("/mcp", {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "x"}},
                      "Mcp-Session-Id: " + lost + "\r\n")
                .status,
            404);
}

TEST(ControlEndpoint, AHubThatNeverRepliesEndsInAnInternalErrorAfterTheWait) {
  // A wait of 50 ms in place of the fixture's five seconds keeps the two silent requests short.
  ControlServerTest server(std::chrono::milliseconds(50));
  const RawResponse request =
      server.post("/control", {{"jsonrpc", "2.0"}, {"id", 6}, {"method", "silent"}});
  EXPECT_EQ(request.status, 200);
  EXPECT_EQ(request.body, control::jsonrpc_error(6, -32603, "Internal error").dump());
  // A notification is still only acknowledged, once the wait is over.
  const RawResponse notification =
      server.post("/control", {{"jsonrpc", "2.0"}, {"method", "silent"}});
  EXPECT_EQ(notification.status, 202);
  // Both waits ran out, and each must have removed its entry; one left behind would stay waiting
  // for a reply that never comes.
  EXPECT_EQ(server.control().replies()->waiting(), 0u);
}

TEST(ControlEndpoint, The33rdInitializeEndsTheLeastRecentlyUsedSession) {
  ControlServerTest server;
  std::vector<std::string> sessions;
  // Fills the table of sessions to its limit of 32, oldest first.
  for (int i = 0; i < 32; ++i) sessions.push_back(server.initialize());
  const json list = {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}};
  const auto status_of = [&](const std::string& session) {
    return server.post("/mcp", list, "Mcp-Session-Id: " + session + "\r\n").status;
  };
  EXPECT_EQ(status_of(sessions[0]), 200);  // now the second is the least recently used
  // By last use the order is now 1, 2, ... 31, 0, so the new session pushes out number 1. Had age
  // alone decided, number 0 would be gone. The checks below count as uses too, but no initialize
  // follows them that could push out another.
  const std::string newest = server.initialize();
  EXPECT_EQ(status_of(sessions[1]), 404);
  EXPECT_EQ(status_of(sessions[0]), 200);
  EXPECT_EQ(status_of(newest), 200);
  EXPECT_EQ(status_of(sessions[2]), 200);
}

TEST(ControlEndpoint, KeepsConnectionsOpenAndAnswersExpectContinue) {
  ControlServerTest server;
  RawConnection connection(server.port());
  const std::string body = R"({"jsonrpc":"2.0","id":4,"method":"a"})";
  // An empty body makes request() end in "Content-Length: 0" and a blank line. Erasing from that
  // name to the end leaves the head open for the Expect header and the real length.
  std::string head = server.request("POST", "/control", "");
  head.erase(head.find("Content-Length"));
  head += "Expect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  ASSERT_TRUE(connection.send(head));
  // The interim answer has to arrive while the body is still unsent; a server waiting for the body
  // first would leave both sides waiting.
  EXPECT_EQ(connection.read().status, 100);
  ASSERT_TRUE(connection.send(body));
  EXPECT_EQ(connection.read().status, 200);
  // The same connection takes the next request.
  ASSERT_TRUE(connection.send(server.request("POST", "/control", body)));
  const RawResponse second = connection.read();
  EXPECT_EQ(second.status, 200);
  // The second request went out whole and without Expect, so this is its final answer, with no 100
  // before it.
  EXPECT_EQ(json::parse(second.body)["id"], 4);
}

TEST(ControlEndpoint, AStoppedServerTakesNoFurtherRequestOnAnOpenConnection) {
  ControlServerTest server;
  RawConnection connection(server.port());
  const std::string request = server.request("POST", "/control", R"({"id":1,"method":"a"})");
  ASSERT_TRUE(connection.send(request));
  EXPECT_EQ(connection.read().status, 200);
  server.control().stop();
  // The result is left unchecked, since the peer may already have closed the connection and
  // sending may fail or not. What counts is the close and that the hub saw only the first request.
  connection.send(request);
  EXPECT_TRUE(connection.closed_by_peer());
  EXPECT_EQ(server.seen().size(), 1u);
}

// Connections that have shown the token keep their place: when all of them are such, one more
// is closed unanswered until one of them ends.
TEST(ControlEndpoint, RefusesConnectionsBeyondTheCapUntilOneEnds) {
  ControlServerTest server;
  const std::string request = server.request("POST", "/control", R"({"id":1,"method":"a"})");
  std::vector<std::unique_ptr<RawConnection>> kept;
  // Each connection completes one request with the token and is then held open, so that all places
  // are taken by connections that have shown it.
  for (std::size_t i = 0; i < control::kControlPolicy.max_connections; ++i) {
    kept.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(kept.back()->send(request));
    ASSERT_EQ(kept.back()->read().status, 200);
  }
  RawConnection extra(server.port());
  // Connecting still works at the TCP level; the refusal shows only in the close that follows.
  ASSERT_TRUE(extra.connected());
  extra.send(request);
  EXPECT_TRUE(extra.closed_by_peer());

  // Destroying the last connection closes it and frees one place.
  kept.pop_back();
  int status = 0;
  // The server notices the closed connection in its own time, so the request is tried again until
  // it gets through, with at most 200 pauses of 10 ms, about two seconds.
  for (int tries = 0; tries < 200 && status != 200; ++tries) {
    status = testing_support::raw_exchange(server.port(), request).status;
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(status, 200);
}

}  // namespace
