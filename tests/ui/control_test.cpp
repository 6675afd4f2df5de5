// The local control server end to end: the hub page starts it and answers through its request
// listener, and a real MCP client (the official SDK, on Node) talks to it over loopback.
#include <dirent.h>
#include <gio/gio.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../support/descriptors.h"
#include "../support/raw_http.h"
#include "harness.h"
#include "platform/app.h"

namespace {

using nlohmann::json;
using testing_support::sockets_on_port;

// A small MCP server in the hub page: one tool, "echo", that answers with the caller's session.
// It replies a turn later, as a page that works asynchronously would, and to notifications too.
constexpr const char* kHubServer = R"(
  window.controlSeen = [];
  quillmarDesktop.control.onRequest((message, session, reply) => {
    window.controlSeen.push({method: message.method, session: session.id});
    setTimeout(() => {
      if (!('id' in message) || !('method' in message)) return reply(null);
      const answer = (result) => reply({jsonrpc: '2.0', id: message.id, result});
      switch (message.method) {
        case 'initialize':
          return answer({protocolVersion: message.params.protocolVersion,
                         capabilities: {tools: {}}, serverInfo: {name: 'orvane-hub', version: '1'}});
        case 'tools/list':
          return answer({tools: [{name: 'echo', description: 'Says the text back',
                                  inputSchema: {type: 'object',
                                                properties: {text: {type: 'string'}}}}]});
        case 'tools/call':
          return answer({content: [{type: 'text',
                                    text: session.id + ' ' + message.params.arguments.text}]});
        default:
          return reply({jsonrpc: '2.0', id: message.id,
                        error: {code: -32601, message: 'Method not found'}});
      }
    }, 0);
  });)";

// Runs the SDK client against `url` while the event loop (and so the hub page) keeps running.
json run_mcp_client(const std::string& url, const std::string& token) {
  const std::string script = std::string(QM_SOURCE_DIR) + "/tests/ui/mcp_client.mjs";
  GError* error = nullptr;
  // The arguments after "node" reach the script as they are, with no shell to quote for, and the
  // nullptr ends the list. Only standard output is piped, since the client's report is read from
  // there.
  GSubprocess* child =
      g_subprocess_new(static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE), &error,
                       "node", script.c_str(), url.c_str(), token.c_str(), nullptr);
  // Failures come back as an object with an "error" member, so the caller's checks fail and print
  // the reason.
  if (!child) {
    std::string why = error ? error->message : "spawn failed";
    g_clear_error(&error);
    return {{"error", why}};
  }
  // Filled in by the callback and polled by the wait below. Both run on the event loop's thread,
  // so it needs no lock.
  struct Result {
    bool done = false;
    std::string out;
  };
  auto* result = new Result();  // outlives a wait that gives up
  // The call has to be asynchronous. The client waits for answers from the hub page, and the page
  // answers only while this thread's event loop turns; a blocking read here would leave both
  // waiting for each other.
  g_subprocess_communicate_utf8_async(
      child, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* r = static_cast<Result*>(data);
        char* out = nullptr;
        // When the read fails, the text stays empty and is reported later as missing JSON.
        if (g_subprocess_communicate_utf8_finish(G_SUBPROCESS(source), res, &out, nullptr,
                                                 nullptr) &&
            out)
          r->out = out;
        g_free(out);
        // Set on failure too, so the wait ends as soon as the client has, however it ended.
        r->done = true;
      },
      result);
  const bool done = uitest::wait_until([&] { return result->done; }, std::chrono::seconds(60));
  // The pending operation holds its own reference to the subprocess, so dropping this one is fine
  // even when the wait gave up.
  g_object_unref(child);
  if (!done) return {{"error", "the client did not finish"}};
  // With exceptions turned off, empty or broken output gives a discarded value, which the return
  // below turns into an error object.
  json seen = json::parse(result->out, nullptr, false);
  // Freed only on this path, where the callback has already run and will not touch it again.
  delete result;
  return seen.is_discarded() ? json{{"error", "no JSON from the client"}} : seen;
}

// One raw request on a thread of its own while the event loop runs.
testing_support::RawResponse raw_post(std::uint16_t port, const std::string& token,
                                      const std::string& path, const std::string& body) {
  // Content-Length counts the bytes of the body, and "Connection: close" asks the server to end
  // the connection after this one answer.
  const std::string bytes =
      "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nAuthorization: Bearer " + token +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  // std::launch::async forces a real thread. A deferred task would never become ready in the wait
  // below and would then run inside get(), blocking the event loop that the hub needs to answer.
  // The thread has its own copies of the port and the bytes.
  auto answer = std::async(std::launch::async,
                           [port, bytes] { return testing_support::raw_exchange(port, bytes); });
  // A wait of zero seconds only asks whether the answer is there, so the event loop keeps turning
  // between the looks.
  uitest::wait_until(
      [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  return answer.get();
}

TEST(Control, AnMcpClientTalksToTheHubPage) {
  uitest::TempHome home;
  uitest::run_shell(uitest::fixture_site(), [](platform::App& app) {
    WebKitWebView* hub = uitest::loaded_hub(app);
    ASSERT_NE(hub, nullptr);
    // The listener goes in before the server starts, so the first request already finds it.
    uitest::call_js(hub, kHubServer);
    const json info = uitest::call_js(hub, "return await quillmarDesktop.control.start();");
    ASSERT_TRUE(info.contains("token")) << info;
    const int port = info["port"];
    // The port can differ from run to run within these 20 numbers, which is why the URL below is
    // built from the port that was reported.
    EXPECT_GE(port, 47615);
    EXPECT_LE(port, 47634);
    EXPECT_EQ(info["url"], "http://127.0.0.1:" + std::to_string(port) + "/mcp");
    // Starting a running server changes nothing: port and token must be the same as before, so a
    // client that already has them keeps working.
    EXPECT_EQ(uitest::call_js(hub, "return await quillmarDesktop.control.start();"), info);
    EXPECT_EQ(uitest::call_js(hub, "return await quillmarDesktop.control.server();"), info);

    const json seen = run_mcp_client(info["url"], info["token"]);
    EXPECT_EQ(seen["wrongToken"], 401) << seen;
    // value() with a default keeps a failed client from throwing here; the empty string fails the
    // size check, which prints the whole report.
    const std::string session = seen.value("session", "");
    EXPECT_EQ(session.size(), 32u) << seen;
    EXPECT_EQ(seen["server"], (json{{"name", "orvane-hub"}, {"version", "1"}}));
    EXPECT_EQ(seen["tools"], json::array({"echo"}));
    // The page writes the session id it was given in front of the text, so this ties the id the
    // client holds to the one the hub's listener saw.
    EXPECT_EQ(seen["call"]["content"][0]["text"], session + " hello");
    EXPECT_EQ(seen["deleted"], 204);
    // A deleted session is gone for good: using its id again gives 404, and the client has to
    // begin a new session, which gets a different id.
    EXPECT_EQ(seen["afterDelete"], 404);
    const std::string second = seen.value("secondSession", "");
    EXPECT_EQ(second.size(), 32u);
    EXPECT_NE(second, session);
    EXPECT_EQ(seen["secondCall"]["content"][0]["text"], second + " again");

    // The hub heard the notifications too, each in its session.
    const json heard = uitest::call_js(hub, "return window.controlSeen;");
    // Searched for rather than compared as a list, since the page records the other messages as
    // well.
    EXPECT_TRUE(std::ranges::any_of(heard, [&](const json& h) {
      return h["method"] == "notifications/initialized" && h["session"] == session;
    })) << heard;

    // Without a listener the request is answered at once as missing.
    uitest::call_js(hub, "quillmarDesktop.control.onRequest(null);");
    const auto missing = raw_post(port, info["token"], "/control",
                                  R"({"jsonrpc":"2.0","id":8,"method":"tools/list"})");
    // The failure is told in the JSON-RPC body while the HTTP status stays 200. The id is null
    // although the request sent 8.
    EXPECT_EQ(missing.status, 200);
    EXPECT_EQ(missing.body, R"({"error":{"code":-32603,"message":"Orvane's hub is not listening"},)"
                            R"("id":null,"jsonrpc":"2.0"})");

    EXPECT_EQ(uitest::call_js(hub, "return await quillmarDesktop.control.stop();"), nullptr);
    EXPECT_EQ(uitest::call_js(hub, "return await quillmarDesktop.control.server();"),
              (json{{"running", false}}));
  });
}

TEST(Control, OnlyTheHubSteersTheServer) {
  uitest::TempHome home;
  uitest::run_shell(uitest::fixture_site(), [](platform::App& app) {
    WebKitWebView* hub = uitest::loaded_hub(app);
    ASSERT_NE(hub, nullptr);
    const json opened =
        uitest::call_js(hub, "return await quillmarDesktop.windows.open({app: 'tovarine'});");
    // An ASSERT, because the lookups below use this id as fixed text.
    ASSERT_EQ(opened["id"], "app-tovarine-1");
    ASSERT_TRUE(uitest::wait_until([&] { return app.windows().find("app-tovarine-1"); }));
    WebKitWebView* view = app.windows().find("app-tovarine-1")->view;
    ASSERT_TRUE(uitest::wait_for_load(view));
    // The first two calls go through the bridge, whose errors carry a code and a message; the
    // third goes straight to the channel, whose rejection is bare text.
    const json refused = uitest::call_js(view, R"(
      const refusal = (p) => p.then(() => 'answered', (e) => [e.code, e.message]);
      return {
        start: await refusal(quillmarDesktop.control.start()),
        drop: await refusal(quillmarDesktop.control.dropSession('x')),
        reply: await window.__qmInvoke('qm_control_reply', {id: 1}).then(() => 'answered', String),
      };)");
    // The code is the part before the colon, and the message keeps the full text, code included.
    const json only_hub = json::array({"not_allowed", "not_allowed: only the hub"});
    EXPECT_EQ(
        refused,
        (json{{"start", only_hub}, {"drop", only_hub}, {"reply", "not_allowed: only the hub"}}));

    // The hub's own calls: a session that does not exist, a reply nobody waits for.
    EXPECT_EQ(uitest::call_js(hub, "return await quillmarDesktop.control.dropSession(12);"), false);
    // A reply to an unknown id is not an error: it resolves to null like any other.
    EXPECT_EQ(uitest::call_js(hub, "return await window.__qmInvoke('qm_control_reply', {id: 99});"),
              nullptr);
  });
}

TEST(Control, OutsideTheSuiteOnlyTheReplyAnswers) {
  uitest::TempHome home;
  uitest::run_shell(uitest::fixture_site("single"), [](platform::App& app) {
    WebKitWebView* hub = uitest::loaded_hub(app);
    ASSERT_NE(hub, nullptr);
    // The bridge has no control member here, so the commands are called by name. Values pass
    // through unchanged and rejections become text, which lets one object hold both.
    const json answers = uitest::call_js(hub, R"(
      const outcome = (p) => p.then((v) => v, (e) => String(e));
      return {
        member: 'control' in quillmarDesktop,
        start: await outcome(window.__qmInvoke('qm_control_start')),
        reply: await outcome(window.__qmInvoke('qm_control_reply', {id: 1, missing: true})),
      };)");
    EXPECT_EQ(answers,
              (json{{"member", false}, {"start", "off: not the suite"}, {"reply", nullptr}}));
  });
}

// A web process started while the control server runs, with a connection open to it, holds
// neither its listening socket nor the connection.
TEST(Control, WebProcessesHoldNoneOfTheShellsSockets) {
  uitest::TempHome home;
  uitest::run_shell(uitest::fixture_site(), [](platform::App& app) {
    WebKitWebView* hub = uitest::loaded_hub(app);
    ASSERT_NE(hub, nullptr);
    const json info = uitest::call_js(hub, "return await quillmarDesktop.control.start();");
    const std::uint16_t port = info["port"];
    // Stays open until the end of the lambda, so the connection is there both when the new window
    // starts and when the processes are examined.
    testing_support::RawConnection open_connection(port);
    ASSERT_TRUE(open_connection.connected());
    // The listening socket alone would be one. Waiting for two makes sure the connection is in
    // place before the window opens; otherwise the new process would have had nothing to inherit
    // from it.
    ASSERT_TRUE(uitest::wait_until([&] { return sockets_on_port(port).size() >= 2; }));

    const json opened =
        uitest::call_js(hub, "return await quillmarDesktop.windows.open({app: 'tovarine'});");
    const std::string id = opened.value("id", "");
    ASSERT_TRUE(uitest::wait_until([&] { return app.windows().find(id) != nullptr; }));
    ASSERT_TRUE(uitest::wait_for_load(app.windows().find(id)->view));

    const auto held = testing_support::descendants_holding(sockets_on_port(port));
    // An empty list of holders proves something only if at least one process could be examined.
    EXPECT_GT(held.listed, 0) << "no web process could be looked at";
    EXPECT_EQ(held.holders, std::vector<int>{}) << "processes holding the shell's sockets";
    uitest::call_js(hub, "return await quillmarDesktop.control.stop();");
  });
}

// The hub reads the message as JSON: a "__proto__" member stays an own member of its object and
// lends the object nothing.
TEST(Control, AProtoMemberReachesTheHubAsAMember) {
  uitest::TempHome home;
  uitest::run_shell(uitest::fixture_site(), [](platform::App& app) {
    WebKitWebView* hub = uitest::loaded_hub(app);
    ASSERT_NE(hub, nullptr);
    // The two answers tell the ways of reading apart. JSON.parse makes "__proto__" an own member,
    // giving confirmed false and own true. The same text evaluated as a script's object literal
    // would set the prototype, so confirmed would be inherited as true and own would be false.
    uitest::call_js(hub, R"(
      quillmarDesktop.control.onRequest((message, session, reply) => {
        const params = message.params;
        reply({jsonrpc: '2.0', id: message.id, result: {
          confirmed: params.confirmed === true,
          own: Object.prototype.hasOwnProperty.call(params, '__proto__'),
        }});
      });)");
    const json info = uitest::call_js(hub, "return await quillmarDesktop.control.start();");
    const auto answer = raw_post(
        info["port"], info["token"], "/control",
        R"({"jsonrpc":"2.0","id":3,"method":"x","params":{"__proto__":{"confirmed":true}}})");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"id":3,"jsonrpc":"2.0","result":{"confirmed":false,"own":true}})");
    uitest::call_js(hub, "return await quillmarDesktop.control.stop();");
  });
}

}  // namespace
