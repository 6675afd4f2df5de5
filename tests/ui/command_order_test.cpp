// A command takes its named arguments before any check of its own: a malformed argument is
// answered with the argument error whoever calls, and only well-formed calls meet the caller rule.
#include <gtest/gtest.h>

#include <string>

#include "harness.h"
#include "platform/app.h"

namespace {

using nlohmann::json;

// A table of calls is sent from two pages, the hub and an app window, and the text of each refusal
// is compared with the row's answer. The arguments are JavaScript source pasted into the call, so
// a row can pass a wrong type as easily as a right one. Several commands appear twice with the
// same caller, once malformed and once well-formed; the change of answer between the two rows is
// what shows the order of the checks.
struct OrderCase {
  const char* caller;  // "hub" or "app"
  const char* command;
  const char* args;    // JavaScript
  std::string answer;  // the error text, or its beginning when it ends in ": "
};

// The closing ": " matters: the loop below takes it as the sign to compare only the beginning,
// which leaves the detail after it open. For "qm_carry_done" and "ok" this gives "invalid args
// `ok` for command `qm_carry_done`: ".
std::string argument_error(const std::string& command, const std::string& key) {
  return "invalid args `" + key + "` for command `" + command + "`: ";
}

TEST(CommandOrder, ArgumentErrorsComeBeforeTheCallerRule) {
  const OrderCase cases[] = {
      // Refused callers with malformed arguments hear about the arguments.
      {"app", "qm_control_reply", "{}", argument_error("qm_control_reply", "id")},
      {"app", "qm_control_reply", "{id: 'x'}", argument_error("qm_control_reply", "id")},
      {"app", "qm_control_reply", "{id: 1, missing: 3}",
       argument_error("qm_control_reply", "missing")},
      {"app", "qm_control_drop_session", "{}", argument_error("qm_control_drop_session", "id")},
      {"app", "qm_windows_open", "{}", argument_error("qm_windows_open", "args")},
      {"app", "qm_carry_take", "{}", argument_error("qm_carry_take", "slug")},
      {"app", "qm_carry_done", "{slug: 'x', ok: 1}", argument_error("qm_carry_done", "ok")},
      {"hub", "qm_live_open", "{}", argument_error("qm_live_open", "args")},
      {"hub", "qm_live_session", "{view: 5}", argument_error("qm_live_session", "view")},
      {"hub", "qm_live_export", "{view: 5}", argument_error("qm_live_export", "view")},
      {"hub", "qm_live_advertise", "{}", argument_error("qm_live_advertise", "args")},
      {"hub", "qm_live_relay", "{args: {url: 1}}", argument_error("qm_live_relay", "args")},
      {"hub", "qm_live_relay_stop", "{view: []}", argument_error("qm_live_relay_stop", "view")},
      // Well-formed calls meet the rule.
      {"app", "qm_control_reply", "{id: 1}", "not_allowed: only the hub"},
      {"app", "qm_control_drop_session", "{id: 'x'}", "not_allowed: only the hub"},
      {"app", "qm_carry_take", "{slug: 'tovarine'}", "not_allowed"},
      {"hub", "qm_live_session", "{}", "not_allowed: app windows only"},
      {"hub", "qm_live_relay_stop", "{}", "not_allowed: app windows only"},
  };
  uitest::TempHome home;
  uitest::run_shell(uitest::fixture_site(), [&](platform::App& app) {
    WebKitWebView* hub = uitest::loaded_hub(app);
    ASSERT_NE(hub, nullptr);
    // The app window must exist before the loop, because the "app" rows are sent from its page.
    uitest::call_js(hub, "return await quillmarDesktop.windows.open({app: 'tovarine'});");
    WebKitWebView* page = uitest::loaded_window(app, "app-tovarine-1");
    ASSERT_NE(page, nullptr);
    for (const auto& c : cases) {
      WebKitWebView* view = std::string(c.caller) == "hub" ? hub : page;
      // Both outcomes end as a string: 'answered' if the command accepts the call, else the
      // rejection's text. An accepted call therefore fails its row with a readable message.
      const json got =
          uitest::call_js(view, std::string("return await window.__qmInvoke('") + c.command +
                                    "', " + c.args + ").then(() => 'answered', String);");
      // get<std::string> throws on anything but a string, so other results are dumped instead.
      const std::string text = got.is_string() ? got.get<std::string>() : got.dump();
      // EXPECT rather than ASSERT, so that one wrong row does not hide the rows after it.
      if (c.answer.ends_with(": "))
        EXPECT_TRUE(text.starts_with(c.answer))
            << c.command << " " << c.args << " from the " << c.caller << ": " << text;
      else
        EXPECT_EQ(text, c.answer) << c.command << " " << c.args << " from the " << c.caller;
    }
  });
}

}  // namespace
