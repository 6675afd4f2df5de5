// File dialogs and downloads as a page meets them: the commands through the bridge with the person
// played by a script, downloads from pages, and the desktop's own chooser under Xvfb.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../support/scripted_dialogs.h"
#include "../support/text_files.h"
#include "files/gtk_dialog_runner.h"
#include "harness.h"
#include "platform/app.h"
#include "platform/webview.h"
#include "windows/suite_webview.h"

namespace {

using nlohmann::json;
using testing_support::ScriptedDialogs;
namespace fs = std::filesystem;

// Replaces the app's dialog runner with a scripted one, so no dialog appears on screen and the
// test supplies the answers. The app's state takes ownership; the returned reference is taken
// before the move and stays valid until the runner is replaced again. Through it a test queues
// answers in `script` and reads the requests back from `shown`.
ScriptedDialogs& script_the_person(platform::App& app) {
  auto scripted = std::make_unique<ScriptedDialogs>();
  ScriptedDialogs& person = *scripted;
  app.states().get<files::Dialogs>().runner = std::move(scripted);
  return person;
}

// Makes the parent folders first, so a test can name a file deep in a temporary home that starts
// out empty.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  testing_support::write_text(path, text);
}

using testing_support::read_text;

// Reads the same file before and after it is picked. The refusal at the start shows that the later
// success comes from the pick and not from a grant that was there already.
TEST(Dialogs, OpenDialogGrantsThePickSoReadFileSucceeds) {
  uitest::TempHome home;
  const fs::path plan = home.root / "work" / "plan.txt";
  write_text(plan, "the plan");
  uitest::run_shell(uitest::fixture_site(),
                    [&](platform::App& app) {
                      WebKitWebView* view = uitest::loaded_hub(app);
                      ASSERT_NE(view, nullptr);
                      ScriptedDialogs& person = script_the_person(app);
                      person.script.push_back(ScriptedDialogs::cancel());
                      person.script.push_back(ScriptedDialogs::pick({"file://" + plan.string()}));

                      // The path goes into a single-quoted JavaScript string unescaped, which
                      // works because the temporary path has no quotes or backslashes. The first
                      // readFile is expected to reject, so its error is turned into its code to
                      // let the script go on.
                      json result = uitest::call_js(view, R"(
      const d = window.quillmarDesktop;
      const before = await d.readFile(')" + plan.string() + R"(').catch((e) => e.code);
      const cancelled = await d.openDialog({});
      const paths = await d.openDialog({filters: [{name: 'Text', extensions: ['.txt', '.']}]});
      const text = new TextDecoder().decode(await d.readFile(paths[0]));
      return {before, cancelled, paths, text};)");
                      EXPECT_EQ(result, json({{"before", "not_allowed"},
                                              {"cancelled", nullptr},
                                              {"paths", {plan.string()}},
                                              {"text", "the plan"}}));
                      // The cancelled dialog counts as shown too, so the one with the filter is at
                      // index 1.
                      ASSERT_EQ(person.shown.size(), 2u);
                      const auto& request = person.shown[1].request;
                      EXPECT_EQ(request.kind, files::DialogKind::open_file);
                      // The page never names a window; the parent is the one whose page made the
                      // call.
                      EXPECT_EQ(request.parent, "main");
                      EXPECT_EQ(files::dialog_title(request), "Open File");
                      // Extensions lose their leading dot, and one that is then empty is dropped:
                      // '.txt' and '.' come out as just "txt".
                      EXPECT_EQ(request.filters, (std::vector<files::Filter>{{"Text", {"txt"}}}));
                    });
}

// Only the folder exists beforehand. The pick must therefore grant a path that has no file yet,
// and writeFile must be able to create it.
TEST(Dialogs, SaveDialogThenWriteFileWritesThePick) {
  uitest::TempHome home;
  const fs::path target = home.root / "out" / "report.txt";
  fs::create_directories(target.parent_path());
  uitest::run_shell(uitest::fixture_site(), [&](platform::App& app) {
    WebKitWebView* view = uitest::loaded_hub(app);
    ASSERT_NE(view, nullptr);
    ScriptedDialogs& person = script_the_person(app);
    person.script.push_back(ScriptedDialogs::pick({target.string()}));

    // The second call goes to the command beneath the bridge's wrapper, with null where a list
    // belongs. It must be refused while its arguments are read, before any dialog opens, so one
    // scripted answer is enough and `shown` stays at one.
    json result = uitest::call_js(view, R"(
      const d = window.quillmarDesktop;
      const path = await d.saveDialog({defaultPath: 'report.txt', title: 'Export'});
      await d.writeFile(path, new TextEncoder().encode('saved text'));
      const bad = await window.__qmInvoke('qm_save_dialog', {opts: {filters: null}})
                        .catch((e) => String(e));
      return {path, bad};)");
    EXPECT_EQ(result["path"], target.string());
    EXPECT_EQ(result["bad"],
              "invalid args `opts` for command `qm_save_dialog`: invalid type: null, expected a "
              "sequence");
    EXPECT_EQ(read_text(target), "saved text");
    ASSERT_EQ(person.shown.size(), 1u);
    EXPECT_EQ(person.shown[0].request.file_name, "report.txt");
    // A defaultPath that is a bare name only suggests the file name; the start folder stays unset.
    EXPECT_EQ(person.shown[0].request.start_folder, std::nullopt);
    EXPECT_EQ(files::dialog_title(person.shown[0].request), "Export");
  });
}

// Starts a download of `text` as `name` from the page, the way a page saves data it made.
void download_from_page(WebKitWebView* view, const std::string& name, const std::string& text) {
  // Name and text are pasted into single-quoted JavaScript strings, so they must not hold quotes,
  // backslashes or line breaks. The call returns right after the click, not when the download
  // ends, so callers have to wait for an effect such as the file's content or a signal.
  uitest::call_js(view, R"(
    const blob = new Blob([')" +
                            text + R"('], {type: 'application/octet-stream'});
    const a = document.createElement('a');
    a.href = URL.createObjectURL(blob);
    a.download = ')" + name +
                            R"(';
    document.body.appendChild(a);
    a.click();
    return true;)");
}

// GLib gives null when the user has no download folder configured; the home folder then stands in,
// and the save dialog for a download is expected to start in the same place.
std::string downloads_folder() {
  const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  return folder ? folder : g_get_home_dir();
}

TEST(Downloads, BlobDownloadIsWrittenWhereThePersonSaysAndGranted) {
  uitest::TempHome home;
  const fs::path target = home.root / "work" / "chosen.txt";
  fs::create_directories(target.parent_path());
  // The old content makes the test cover replacing a file, and it is why the wait below compares
  // the text: a check that the file exists would pass before the download had begun.
  write_text(target, "an older file the person chose to replace");
  uitest::run_shell(uitest::fixture_site(), [&](platform::App& app) {
    WebKitWebView* view = uitest::loaded_hub(app);
    ASSERT_NE(view, nullptr);
    ScriptedDialogs& person = script_the_person(app);
    person.script.push_back(ScriptedDialogs::pick({target.string()}));

    download_from_page(view, "plan.txt", "downloaded bytes");
    ASSERT_TRUE(uitest::wait_until([&] { return read_text(target) == "downloaded bytes"; }));
    ASSERT_EQ(person.shown.size(), 1u);
    const auto& request = person.shown[0].request;
    EXPECT_EQ(request.kind, files::DialogKind::save);
    EXPECT_EQ(files::dialog_title(request), "Save");
    EXPECT_TRUE(request.filters.empty());
    EXPECT_EQ(request.parent, "main");
    // The suggestion comes from the link's `download` attribute, while the bytes land in
    // chosen.txt: the person's choice wins over the page's name.
    EXPECT_EQ(request.file_name, "plan.txt");
    EXPECT_EQ(request.start_folder, downloads_folder());

    // The page never opened a dialog through the bridge, so this read can succeed only if
    // answering the download's dialog granted the path.
    json read = uitest::call_js(view,
                                "return new TextDecoder().decode(await "
                                "window.quillmarDesktop.readFile('" +
                                    target.string() + "'));");
    EXPECT_EQ(read, "downloaded bytes");
  });
}

// The dialog belongs to the popup that started the download, but the grant does not: the hub reads
// the file at the end although it never asked for it.
TEST(Downloads, APopupsDownloadGoesThroughTheSameDialog) {
  uitest::TempHome home;
  const fs::path target = home.root / "work" / "from-popup.txt";
  fs::create_directories(target.parent_path());
  uitest::run_shell(uitest::fixture_site("plain"), [&](platform::App& app) {
    WebKitWebView* view = uitest::loaded_hub(app);
    ASSERT_NE(view, nullptr);
    ScriptedDialogs& person = script_the_person(app);
    person.script.push_back(ScriptedDialogs::pick({target.string()}));
    uitest::call_js(view, "window.open('/index.html'); return 1;");
    // The popup is opened asynchronously and find gives null until it is registered, so its view
    // can be fetched only after this wait.
    ASSERT_TRUE(uitest::wait_until([&] { return app.windows().find("popup-0") != nullptr; }));
    WebKitWebView* popup = app.windows().find("popup-0")->view;
    ASSERT_TRUE(uitest::wait_for_load(popup));
    download_from_page(popup, "report.txt", "popup bytes");
    ASSERT_TRUE(uitest::wait_until([&] { return read_text(target) == "popup bytes"; }));
    ASSERT_EQ(person.shown.size(), 1u);
    EXPECT_EQ(person.shown[0].request.parent, "popup-0");
    json read = uitest::call_js(view,
                                "return new TextDecoder().decode(await "
                                "window.quillmarDesktop.readFile('" +
                                    target.string() + "'));");
    EXPECT_EQ(read, "popup bytes");
  });
}

// Running totals over every download of one web context. The signal handlers keep a bare pointer
// to this struct, so it has to outlive the downloads they count.
struct DownloadWatch {
  int started = 0;
  int failed = 0;
  int finished = 0;
};

// Listens on the context and not on a view, so downloads from several windows add to the same
// totals. The handlers for the end of a download are attached while its start is being announced,
// before it can fail or finish. The lambdas are passed as plain C function pointers and so cannot
// capture; the struct travels as the signal's user data instead.
void watch_downloads(WebKitWebContext* context, DownloadWatch& watch) {
  g_signal_connect(
      context, "download-started",
      G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer data) {
        auto* w = static_cast<DownloadWatch*>(data);
        ++w->started;
        g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload*, GError*, gpointer d) {
                           ++static_cast<DownloadWatch*>(d)->failed;
                         }),
                         data);
        g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload*, gpointer d) {
                           ++static_cast<DownloadWatch*>(d)->finished;
                         }),
                         data);
      }),
      &watch);
}

TEST(Downloads, CancelledDialogAndWindowsWithoutTheHandlerCancel) {
  uitest::TempHome home;
  uitest::run_shell(uitest::fixture_site(), [&](platform::App& app) {
    WebKitWebView* hub = uitest::loaded_hub(app);
    ASSERT_NE(hub, nullptr);
    ScriptedDialogs& person = script_the_person(app);
    DownloadWatch watch;
    // Connected before the first click, so both downloads are counted from their start.
    watch_downloads(app.web_context(), watch);

    // The person cancels: the download goes nowhere and nothing is granted.
    const auto grants_before = app.states().get<files::Grants>().lists();
    person.script.push_back(ScriptedDialogs::cancel());
    download_from_page(hub, "plan.txt", "x");
    // A cancelled download is reported as failed. Waiting for that signal matters because the
    // checks after it are about things that did not happen, and they would pass trivially while
    // the download was still under way.
    ASSERT_TRUE(uitest::wait_until([&] { return watch.failed == 1; }));
    EXPECT_EQ(person.shown.size(), 1u);
    EXPECT_EQ(app.states().get<files::Grants>().lists(), grants_before);

    // A window built without the handler (like the sign-in window): no dialog, cancelled.
    platform::WebviewSpec spec;
    spec.label = "account";
    spec.url = "quillmar://localhost/index.html";
    spec.title = "Sign in";
    auto window = platform::create_webview_window(app, std::move(spec));
    ASSERT_TRUE(window);
    ASSERT_TRUE(uitest::wait_for_load((*window)->view));
    // No answer is scripted for this one, since no dialog may be asked for.
    download_from_page((*window)->view, "quiet.txt", "never written");
    ASSERT_TRUE(uitest::wait_until([&] { return watch.failed == 2; }));
    // The totals run across both windows: one download from the hub and one from this window.
    EXPECT_EQ(watch.started, 2);
    EXPECT_EQ(watch.finished, 2);  // a failed download also ends
    EXPECT_EQ(person.shown.size(), 1u);
    // The default folder is checked as well, because a download without a dialog could otherwise
    // have been saved there unasked.
    EXPECT_FALSE(fs::exists(fs::path(downloads_folder()) / "quiet.txt"));
    EXPECT_EQ(app.states().get<files::Grants>().lists(), grants_before);
  });
}

// Searches the process's top-level windows for a visible file chooser with exactly this title and
// gives null if there is none, so it can be polled while a dialog opens or closes. The dialog is
// borrowed: GTK keeps owning it.
GtkFileChooserDialog* visible_chooser(std::string_view title) {
  GList* toplevels = gtk_window_list_toplevels();
  GtkFileChooserDialog* found = nullptr;
  for (GList* item = toplevels; item && !found; item = item->next) {
    auto* window = GTK_WINDOW(item->data);
    if (GTK_IS_FILE_CHOOSER_DIALOG(window) && gtk_widget_get_visible(GTK_WIDGET(window)) &&
        title == gtk_window_get_title(window))
      found = GTK_FILE_CHOOSER_DIALOG(window);
  }
  // Only the list belongs to the caller; the windows in it carry no extra reference and must not
  // be released.
  g_list_free(toplevels);
  return found;
}

// The production chooser: it opens modal to its own window only and answers what is accepted.
TEST(NativeDialogs, TheDesktopChooserOpensAndAnswers) {
  uitest::TempHome home;
  const fs::path plan = home.root / "pick" / "plan.dwg";
  write_text(plan, "dwg");
  uitest::run_shell(uitest::fixture_site(), [&](platform::App& app) {
    WebKitWebView* view = uitest::loaded_hub(app);
    ASSERT_NE(view, nullptr);
    // A second window, needed to show that the hub's modal dialog sits in a different window
    // group.
    auto other = platform::create_webview_window(
        app, windows::build_suite_webview(app, "app-sketch-1", "quillmar://localhost/index.html",
                                          "Sketch"));
    ASSERT_TRUE(other);

    // The promise is stored on `window` and not awaited. The dialog must stay open while the test
    // works on it, and call_js would otherwise wait for an answer that only the steps below can
    // give.
    uitest::call_js(view, R"(
      window.picked = window.quillmarDesktop.openDialog(
          {title: 'Pick a plan', filters: [{name: 'Drawings', extensions: ['dwg']}]});
      return true;)");
    GtkFileChooserDialog* dialog = nullptr;
    // The assignment inside the condition leaves the chooser in `dialog` once the wait succeeds.
    ASSERT_TRUE(uitest::wait_until([&] { return (dialog = visible_chooser("Pick a plan")); }));
    GtkWindow* hub_window = app.windows().find("main")->window;
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), hub_window);
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
    // Modal within the hub's own window group, so the other window stays usable.
    EXPECT_EQ(gtk_window_get_group(GTK_WINDOW(dialog)), gtk_window_get_group(hub_window));
    EXPECT_NE(gtk_window_get_group(hub_window), gtk_window_get_group((*other)->window));

    // The chooser loads the folder before the selection takes effect, so the test polls until it
    // reports the path back. Accepting earlier could answer without the file.
    gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(dialog), plan.c_str());
    ASSERT_TRUE(uitest::wait_until([&] {
      // GTK returns a newly allocated string on each call, hence the owning pointer.
      platform::GCharPtr chosen{gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))};
      return chosen && plan == chosen.get();
    }));
    // Sends the same response as the accept button, without simulating a mouse or keyboard.
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    json picked = uitest::call_js(view, "return await window.picked;");
    EXPECT_EQ(picked, json({plan.string()}));
    EXPECT_TRUE(app.states().get<files::Grants>().is_path_allowed(plan.string()));
  });
}

// Destroys the parent window while its dialog is open. The runner must then close the dialog and
// answer exactly once, with a cancel.
TEST(NativeDialogs, AWindowDestroyedUnderItsDialogGetsOneCancel) {
  uitest::TempHome home;
  uitest::run_shell(uitest::fixture_site(), [&](platform::App& app) {
    ASSERT_NE(uitest::loaded_hub(app), nullptr);
    auto other = platform::create_webview_window(
        app, windows::build_suite_webview(app, "app-sketch-1", "quillmar://localhost/index.html",
                                          "Sketch"));
    ASSERT_TRUE(other);

    files::DialogRequest request;
    request.kind = files::DialogKind::save;
    request.title = "Doomed";
    request.parent = "app-sketch-1";
    int answers = 0;
    std::optional<files::DialogOutcome> outcome;
    // The runner is called directly because a page in the doomed window would vanish with it and
    // could not report the answer. Counting the calls exposes a second answer that a plain stored
    // outcome would hide.
    app.states().get<files::Dialogs>().runner->show(request, [&](files::DialogOutcome o) {
      ++answers;
      outcome = std::move(o);
    });
    GtkFileChooserDialog* dialog = nullptr;
    ASSERT_TRUE(uitest::wait_until([&] { return (dialog = visible_chooser("Doomed")); }));

    gtk_widget_destroy(GTK_WIDGET((*other)->window));
    ASSERT_TRUE(uitest::wait_until([&] { return answers > 0; }));
    EXPECT_TRUE(uitest::wait_until([&] { return !visible_chooser("Doomed"); }));
    // No second answer may follow, not even from work the destruction left for later.
    ASSERT_TRUE(uitest::loop_caught_up());
    EXPECT_EQ(answers, 1);
    // Three layers are told apart here: an answer arrived, it is not an error, and what it holds
    // is empty, which is how a cancel looks.
    ASSERT_TRUE(outcome && *outcome);
    EXPECT_EQ(**outcome, std::nullopt);
  });
}

// Characters that are special in a glob must stand for themselves in an extension: "[ab]" shows
// x.[ab] but not x.a, and "*" shows a.* but not a.png.
TEST(NativeDialogs, FilterPatternsMatchExtensionsLiterally) {
  struct Case {
    std::string extension;
    std::string file;
    bool shown;
  };
  // The "png" rows also fix that the dot is required (apng is hidden) and that case counts (a.PNG
  // is hidden). The last row has a single backslash once the C++ escape is resolved.
  const Case cases[] = {
      {"png", "a.png", true},       {"png", "a.PNG", false},  {"png", "apng", false},
      {"*", "a.*", true},           {"*", "a.png", false},    {"[ab]", "x.[ab]", true},
      {"[ab]", "x.a", false},       {"?", "x.?", true},       {"?", "x.y", false},
      {"tar.gz", "b.tar.gz", true}, {"a\\b", "x.a\\b", true},
  };
  for (const auto& c : cases) {
    auto filter = files::make_file_filter({"F", {c.extension}});
    GtkFileFilterInfo info{};
    // `contains` tells GTK which fields of the struct are filled in; here that is the display name
    // alone.
    info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
    info.display_name = c.file.c_str();
    EXPECT_EQ(bool(gtk_file_filter_filter(filter.get(), &info)), c.shown)
        << c.extension << " " << c.file;
  }
}

}  // namespace
