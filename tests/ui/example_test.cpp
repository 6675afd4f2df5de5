// The bundled example site's tour, clicked through as a person trying the shell would.
#include <gtest/gtest.h>

#include <filesystem>

#include "../support/scripted_dialogs.h"
#include "../support/text_files.h"
#include "files/dialog_runner_gtk.h"
#include "harness.h"
#include "platform/app.h"

namespace {

using nlohmann::json;
using testing_support::ScriptedDialogs;
namespace fs = std::filesystem;

// Clicks a button of the tour and answers what its output then shows, and whether as a failure.
json click(WebKitWebView* view, const std::string& button, const std::string& output) {
  return uitest::call_js(view, R"(
    const out = document.getElementById()" +
                                   json(output).dump() + R"();
    out.textContent = '';
    document.getElementById()" + json(button).dump() +
                                   R"().click();
    while (out.textContent === '' || out.textContent === '…')
      await new Promise((r) => setTimeout(r, 20));
    return {text: out.textContent, failed: out.className === 'failed'};)");
}

TEST(ExampleSite, TourOpensSavesListsAndShowsErrors) {
  uitest::TempHome home;
  const fs::path picked = home.root / "work" / "plan.txt";
  fs::create_directories(picked.parent_path());
  testing_support::write_text(picked, "the plan");
  const fs::path saved = home.root / "work" / "note.txt";
  const fs::path nowhere = home.root / "missing" / "note.txt";
  const fs::path site = fs::path(QM_SOURCE_DIR) / "examples" / "site" / "app";

  uitest::run_shell(site, [&](platform::App& app) {
    WebKitWebView* view = uitest::loaded_hub(app);
    ASSERT_NE(view, nullptr);
    auto scripted = std::make_unique<ScriptedDialogs>();
    ScriptedDialogs& person = *scripted;
    app.states().get<files::Dialogs>().runner = std::move(scripted);
    person.script.push_back(ScriptedDialogs::pick({"file://" + picked.string()}));
    person.script.push_back(ScriptedDialogs::pick({saved.string()}));
    person.script.push_back(ScriptedDialogs::pick({nowhere.string()}));

    EXPECT_EQ(click(view, "open", "open-out"),
              json({{"text", picked.string() + "\n8 bytes"}, {"failed", false}}));

    const json note = click(view, "save", "save-out");
    EXPECT_EQ(note["failed"], false);
    EXPECT_TRUE(note["text"].get<std::string>().starts_with("Saved " + saved.string()));
    EXPECT_TRUE(testing_support::read_text(saved).starts_with("Written by the Orvane example"));

    // A place that cannot be written: the step shows the shell's error with its code.
    const json failed = click(view, "save", "save-out");
    EXPECT_EQ(failed["failed"], true);
    EXPECT_TRUE(failed["text"].get<std::string>().starts_with("Failed (not_found): "))
        << failed["text"];

    const json opened = click(view, "app", "windows-out");
    EXPECT_TRUE(opened["text"].get<std::string>().starts_with("Opened app-sheets-1\n"))
        << opened["text"];
    EXPECT_NE(opened["text"].get<std::string>().find("app-sheets-1  sheets"), std::string::npos);

    const json info = click(view, "info", "info-out");
    EXPECT_EQ(json::parse(info["text"].get<std::string>())["windowId"], "main");

    // The control server's step shows what an MCP client needs: the address and the token.
    const json control = click(view, "control", "control-out");
    EXPECT_EQ(control["failed"], false) << control["text"];
    const json server =
        uitest::call_js(view, "return await window.quillmarDesktop.control.server();");
    EXPECT_EQ(control["text"], "MCP address: " + server["url"].get<std::string>() +
                                   "\nHeader: Authorization: Bearer " +
                                   server["token"].get<std::string>());
    EXPECT_TRUE(server["url"].get<std::string>().starts_with("http://127.0.0.1:"));
    EXPECT_EQ(click(view, "control-stop", "control-out"),
              json({{"text", "Stopped."}, {"failed", false}}));
  });
}

}  // namespace
