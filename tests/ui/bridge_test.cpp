// The bridge as the desktop shell installs it: the live namespace, and no tablet mode.
#include <gtest/gtest.h>

#include "harness.h"
#include "platform/app.h"

namespace {

using nlohmann::json;

// Starts a shell on the fixture site, takes one snapshot of the bridge from the hub page with a
// single script, then compares it field by field. The key lists are sorted in the page and
// compared whole, so adding, removing or renaming a member in any of them fails the test until its
// list here is changed, in sorted order.
TEST(Bridge, DesktopHasLiveMembersAndNoTabletMembers) {
  uitest::TempHome home;
  uitest::run_shell(uitest::fixture_site(), [](platform::App& app) {
    WebKitWebView* view = uitest::loaded_hub(app);
    ASSERT_NE(view, nullptr);
    json got = uitest::call_js(view, R"(
      const d = window.quillmarDesktop;
      return {
        mobile: window.__qmShellFlags.mobile,
        keys: Object.keys(d).sort(),
        windows: Object.keys(d.windows).sort(),
        live: Object.keys(d.live).sort(),
        encrypts: d.live.encrypts,
        frozen: Object.isFrozen(d.live),
        tablet: ['__qmViews', '__qmDocHooks'].filter((name) => name in window),
        layer: document.querySelector('[data-qm-views]') !== null,
      };)");
    EXPECT_EQ(got["mobile"], false);
    EXPECT_EQ(got["keys"],
              json({"account", "cloud", "control", "info", "launchFiles", "links", "listDir",
                    "live", "onOpenFiles", "openDialog", "openFolderDialog", "readFile",
                    "saveDialog", "stat", "updates", "version", "windows", "writeFile"}));
    EXPECT_EQ(got["windows"], json({"closeSelf", "focus", "focusHub", "launchApps", "list",
                                    "onChange", "onLaunchApp", "open"}));
    EXPECT_EQ(got["live"],
              json({"advertise", "browse", "encrypts", "exportState", "relay", "relayStop",
                    "session", "signIn", "startFrom", "transport", "unadvertise"}));
    EXPECT_EQ(got["encrypts"], false);
    EXPECT_EQ(got["frozen"], true);
    // The filter keeps the names that exist on window, so an empty array means neither hook is
    // defined, not even as undefined.
    EXPECT_EQ(got["tablet"], json::array());
    EXPECT_EQ(got["layer"], false);
  });
}

}  // namespace
