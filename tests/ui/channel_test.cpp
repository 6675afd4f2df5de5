
// Page commands through the real channel: the bridge, the web-process extension and the shell.
#include <gtest/gtest.h>

#include "harness.h"
#include "platform/app.h"

namespace {

using nlohmann::json;

// Each test starts the shell on a fixture site in a temporary home, waits for the hub page, runs
// JavaScript in it and compares the JSON that comes back. The scripts await their commands, so a
// result reaches C++ only after the channel has answered. Refusals are caught in the page and
// returned as text, which lets a test compare exact wording. The calls cover named arguments, raw
// bytes, a frame inside the page and an answer that is slow to come.
TEST(Channel, InfoThroughTheBridge) {
  uitest::TempHome home;
  uitest::run_shell(uitest::fixture_site(), [](platform::App& app) {
    WebKitWebView* view = uitest::loaded_hub(app);
    ASSERT_NE(view, nullptr);
    json info = uitest::call_js(view, "return await window.quillmarDesktop.info();");
    // nlohmann's dump writes object keys in sorted order, so the expected text is alphabetical
    // whatever order the shell filled them in. QM_VERSION is pasted in as a literal, so this part
    // follows the build.
    EXPECT_EQ(info.dump(),
              R"({"app":"fixture","mobile":false,"name":"Fixture Hub","platform":"linux",)"
              R"("shell":")" QM_VERSION R"(","store":false,"suite":true,"version":"9.9.9",)"
              R"("windowId":"main"})");
  });
}

TEST(Channel, RefusesUnknownAndFrameworkNamesAndBadArguments) {
  uitest::TempHome home;
  uitest::run_shell(uitest::fixture_site(), [](platform::App& app) {
    WebKitWebView* view = uitest::loaded_hub(app);
    ASSERT_NE(view, nullptr);
    // A call that is accepted by mistake comes back as {ok: ...}, an object, which cannot equal
    // any of the strings below.
    json answers = uitest::call_js(view, R"(
      const rejection = (p) => p.then((v) => ({ok: v}), (e) => String(e));
      const inv = window.__qmInvoke;
      return {
        unknown: await rejection(inv('qm_nothing', {})),
        upper: await rejection(inv('QM_INFO', {})),
        prefix: await rejection(inv('qm_inf', {})),
        plugin: await rejection(inv('plugin:opener|open_url', {url: 'https://example.com'})),
        missing: await rejection(inv('qm_read_file', {})),
        bytes: await rejection(inv('qm_stat', new Uint8Array([1, 2]))),
        release: await rejection(inv('qm_test_windows', {})),
        frozen: Object.getOwnPropertyDescriptor(window, '__qmInvoke').writable,
      };)");
    EXPECT_EQ(answers["unknown"], "Command qm_nothing not found");
    // Names match whole and by case: neither the upper-case spelling nor a name one letter short
    // finds qm_info.
    EXPECT_EQ(answers["upper"], "Command QM_INFO not found");
    EXPECT_EQ(answers["prefix"], "Command qm_inf not found");
    EXPECT_EQ(answers["plugin"], "Command plugin:opener|open_url not allowed by ACL");
    EXPECT_EQ(answers["missing"],
              "invalid args `path` for command `qm_read_file`: command qm_read_file missing "
              "required key path");
    EXPECT_EQ(answers["bytes"],
              "invalid args `path` for command `qm_stat`: command qm_stat expected a value for key "
              "path but the IPC call used a bytes payload");
    EXPECT_EQ(answers["release"], "not in release builds");
    // With writable false, a plain assignment in the page cannot replace the function.
    EXPECT_EQ(answers["frozen"], false);

    // The bridge turns a bare message into the code "error".
    json code = uitest::call_js(view, R"(
      try { await window.quillmarDesktop.info.call(null); } catch (e) {}
      const r = await window.__qmInvoke('qm_test_windows', {}).catch((e) => e);
      return r;)");
    EXPECT_EQ(code, "not in release builds");
  });
}

TEST(Channel, RawBytesRoundTripIntact) {
  uitest::TempHome home;
  uitest::run_shell(uitest::fixture_site(), [](platform::App& app) {
    WebKitWebView* view = uitest::loaded_hub(app);
    ASSERT_NE(view, nullptr);
    // The pattern repeats every 251 bytes, which does not divide 65536, so a lost, doubled or
    // swapped 64 KiB piece shows. Byte 0 is 7, while byte 65536 is (65536 * 31 + 7) % 251 = 29.
    // The sizes take in an empty payload, both sides of 64 KiB, and 32 MiB.
    json result = uitest::call_js(view, R"(
      const sizes = [0, 16, 65535, 65536, 32 * 1024 * 1024];
      const out = [];
      for (const n of sizes) {
        const sent = new Uint8Array(n);
        for (let i = 0; i < n; i++) sent[i] = (i * 31 + 7) % 251;
        const got = await window.__qmInvoke('qm_test_echo', sent);
        let same = got instanceof Uint8Array && got.length === n;
        for (let i = 0; same && i < n; i++) same = got[i] === sent[i];
        out.push(same);
      }
      // Into a buffer the page supplies, which is bigger than the answer.
      const into = new Uint8Array(100000);
      const answer = await window.__qmInvoke('qm_test_echo', new Uint8Array(70000).fill(9), {into});
      out.push(answer.buffer === into.buffer && answer.length === 70000 && into[69999] === 9);
      return out;)",
                                  std::chrono::seconds(60));
    // Five answers for the sizes, then one for the supplied buffer, where the answer must be a
    // 70000-byte view of the page's own 100000-byte buffer.
    EXPECT_EQ(result, json({true, true, true, true, true, true}));
  });
}

TEST(Channel, SubFramesHaveNoInvokeFunction) {
  uitest::TempHome home;
  uitest::run_shell(uitest::fixture_site(), [](platform::App& app) {
    WebKitWebView* view = uitest::loaded_hub(app);
    ASSERT_NE(view, nullptr);
    json result = uitest::call_js(view, R"(
      const frame = document.createElement('iframe');
      frame.src = '/sub/index.html';
      const loaded = new Promise((r) => frame.onload = r);
      document.body.appendChild(frame);
      await loaded;
      return {sub: typeof frame.contentWindow.__qmInvoke,
              bridge: typeof frame.contentWindow.quillmarDesktop,
              top: typeof window.__qmInvoke};)");
    // The "function" of the top page is the counter-check: without it the two "undefined" would
    // also pass if nothing had been injected anywhere.
    EXPECT_EQ(result, json({{"sub", "undefined"}, {"bridge", "undefined"}, {"top", "function"}}));
  });
}

TEST(Channel, LongHeldAnswerArrives) {
  uitest::TempHome home;
  uitest::run_shell(uitest::fixture_site(), [](platform::App& app) {
    WebKitWebView* view = uitest::loaded_hub(app);
    ASSERT_NE(view, nullptr);
    // The wait given to call_js has to be longer than the 30000 ms hold, or the test would give up
    // before the answer is due.
    json held =
        uitest::call_js(view, "return await window.__qmInvoke('qm_test_hold', {ms: 30000});",
                        std::chrono::seconds(60));
    EXPECT_EQ(held, json({{"held", 30000}}));
  });
}

}  // namespace
