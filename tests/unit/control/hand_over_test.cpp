/*
 * Checks how a control message is handed to a hub callback and how the reply gets back to the
 * request that waits for it. Each hand-over test builds a Control, plays the page with a lambda
 * that gets the request's id and a callback to say it is unavailable, and blocks in forward until
 * there is an outcome. Answers go through control.reply with that id, and replies()->waiting()
 * must be back at zero once it is over. The script text for a page is compared as a string, not
 * run.
 */
#include "control/hand_over.h"

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "control/control.h"

namespace {

using control::HubOutcome;
using control::HubRequest;
using nlohmann::json;
using namespace std::chrono_literals;

// Runs one hand-over on a loop of its own until its outcome is known.
HubOutcome forward(control::Control& control, const control::Hub& hub, json message,
                   std::chrono::milliseconds wait) {
  boost::asio::io_context io;
  std::optional<HubOutcome> outcome;
  boost::asio::co_spawn(
      io, control::forward_to_hub(control.replies(), hub, std::move(message), "s", wait),
      [&](std::exception_ptr, HubOutcome o) { outcome = std::move(o); });
  // Returns once the coroutine has ended and the loop has no work left, so the handler has written
  // outcome before it is read below.
  io.run();
  return outcome.value_or(HubOutcome::none());
}

// The message comes out with its keys sorted (id, jsonrpc, method), whatever order it was built
// in. The id 12 appears in both branches, so a page without the hook can still answer the right
// request.
TEST(ControlHandOver, ScriptCallsTheHookOrAnswersAsMissing) {
  const json message = {{"method", "tools/call"}, {"jsonrpc", "2.0"}, {"id", 4}};
  EXPECT_EQ(control::hub_request_script(12, message, "control:a\"b\\"),
            "window.__qmDesktopControl?window.__qmDesktopControl(12,"
            R"(JSON.parse("{\"id\":4,\"jsonrpc\":\"2.0\",\"method\":\"tools/call\"}"),)"
            R"({id:"control:a\"b\\"}))"
            ":window.__qmInvoke('qm_control_reply',{id:12,answer:null,missing:true})");
}

// The page reads the message as JSON, so a member named like a prototype stays a member.
TEST(ControlHandOver, TheMessageReachesThePageAsAJsonText) {
  const json message = json::parse(R"({"params":{"__proto__":{"confirmed":true}}})");
  const std::string script = control::hub_request_script(1, message, "s");
  // In a JavaScript object literal this key would set the prototype, so the message has to sit
  // inside a quoted string.
  EXPECT_NE(script.find(R"(JSON.parse("{\"params\":{\"__proto__\":{\"confirmed\":true}}}"))"),
            std::string::npos)
      << script;
}

// The hub page, played on threads of its own as the event loop would: it answers through the
// control state, as qm_control_reply does.
TEST(ControlHandOver, RepliesReachTheirWaitingRequestOnce) {
  control::Control control;
  std::vector<std::uint64_t> ids;
  std::vector<std::thread> page;
  const control::Hub hub = [&](const HubRequest& request, std::function<void()>) {
    ids.push_back(request.id);
    // id and message are copied because the thread outlives the hub call that lent the request.
    page.emplace_back([&control, id = request.id, message = request.message] {
      std::this_thread::sleep_for(10ms);
      control.reply(id, json{{"echo", message}}, false);
      control.reply(id, json{{"second", true}}, false);  // only the first counts
    });
  };
  // Each round has a new loop but the same Control, so the ids go on counting: 1, 2, 3.
  for (int i = 0; i < 3; ++i) {
    const json message = {{"n", i}};
    const HubOutcome outcome = forward(control, hub, message, 5s);
    EXPECT_EQ(outcome.kind, HubOutcome::Kind::value);
    EXPECT_EQ(outcome.value, (json{{"echo", message}}));
  }
  // The last thread may still be sending its second reply, and it refers to control.
  for (auto& t : page) t.join();
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(control.replies()->waiting(), 0u);
}

TEST(ControlHandOver, OutcomesOfEachKindOfReply) {
  control::Control control;
  struct ReplyCase {
    const char* what;
    std::function<void(control::Control&, std::uint64_t, std::function<void()>)> page;
    HubOutcome::Kind kind;
    json value;
  };
  // no_result and null_answer both carry a null value, so only the kind tells them apart. These
  // pages reply from inside the hub call, so the request must be registered before the hub is
  // called.
  const ReplyCase cases[] = {
      {"no hub window", [](auto&, auto, auto unavailable) { unavailable(); },
       HubOutcome::Kind::no_result, nullptr},
      {"null", [](auto& c, auto id, auto) { c.reply(id, json(nullptr), false); },
       HubOutcome::Kind::null_answer, nullptr},
      {"no answer member", [](auto& c, auto id, auto) { c.reply(id, std::nullopt, false); },
       HubOutcome::Kind::null_answer, nullptr},
      {"missing wins over an answer",
       [](auto& c, auto id, auto) {
         c.reply(id, json{{"result", 1}}, true);
       },
       HubOutcome::Kind::value,
       json::parse(R"({"error":{"code":-32603,"message":"Orvane's hub is not listening"},)"
                   R"("id":null,"jsonrpc":"2.0"})")},
  };
  for (const auto& c : cases) {
    const control::Hub hub = [&](const HubRequest& request, std::function<void()> unavailable) {
      c.page(control, request.id, std::move(unavailable));
    };
    const HubOutcome outcome = forward(control, hub, json::object(), 5s);
    EXPECT_EQ(outcome.kind, c.kind) << c.what;
    EXPECT_EQ(outcome.value, c.value) << c.what;
    EXPECT_EQ(control.replies()->waiting(), 0u) << c.what;
  }
}

TEST(ControlHandOver, AReplyAfterTheWaitChangesNothing) {
  control::Control control;
  // Kept outside the hub so that the test can reply after the wait has run out.
  std::uint64_t id = 0;
  const control::Hub silent = [&](const HubRequest& request, std::function<void()>) {
    id = request.id;
  };
  const HubOutcome outcome = forward(control, silent, json::object(), 30ms);
  EXPECT_EQ(outcome.kind, HubOutcome::Kind::no_result);
  EXPECT_EQ(control.replies()->waiting(), 0u);
  control.reply(id, json{{"late", true}}, false);  // no entry any more: nothing happens
  EXPECT_EQ(control.replies()->waiting(), 0u);
}

}  // namespace
