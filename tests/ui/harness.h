#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/setup.h"

namespace platform {
class App;
}

namespace uitest {

// A private home for one test process: XDG folders in a fresh temporary folder.
struct TempHome {
  TempHome();
  ~TempHome();
  std::filesystem::path root;
  std::filesystem::path data() const { return root / "data"; }
  std::filesystem::path config() const { return root / "config"; }
};

// Openbox on the test's X display, for maximize, focus and fullscreen, which need a window
// manager; stopped when this goes. Start it before the shell.
class WindowManager {
 public:
  WindowManager();
  ~WindowManager();
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;
  bool running() const { return running_; }

 private:
  int pid_ = -1;
  bool running_ = false;
};

std::filesystem::path fixture_site(const std::string& name = "site");

struct ShellRun {
  int status = 0;
  bool body_ran = false;
};

// Runs the real shell in this process on `site_root` with a command line after the program's
// name, and calls `body` on the event-loop thread once setup has opened the hub; quits when `body`
// returns. The body runs only from setup's hook: a shell that never gets there (no display, or a
// stray shell that owns the application id on this bus, takes our command line and lets us exit 0)
// answers `body_ran` false.
ShellRun launch_shell(const std::filesystem::path& site_root, const std::vector<std::string>& args,
                      std::function<void(platform::App&)> body,
                      const shell::SetupOptions& setup = {});

// A bench's exit status after launch_shell: the shell's, or 1 (said on stderr) when the bench never
// ran.
int bench_exit_status(const ShellRun& run);

// launch_shell for a test: fails the running test when the body never ran or the shell exited with
// a status other than 0, and answers that status.
int run_shell(const std::filesystem::path& site_root, std::function<void(platform::App&)> body);
// The same, with a command line after the program's name and, when given, setup's options.
int run_shell(const std::filesystem::path& site_root, const std::vector<std::string>& args,
              std::function<void(platform::App&)> body, const shell::SetupOptions& setup = {});

// Spins the event loop until `done` holds or the time runs out.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

// Waits until the work handed to the event loop for a later turn before this call has run: after
// it, a deferred reaction to what was done before would have happened.
bool loop_caught_up();

bool wait_for_load(WebKitWebView* view);

// The hub's web view once its page has loaded, or null.
WebKitWebView* loaded_hub(platform::App& app);

// The web view of the window `label` once the window is there and its page has loaded, or null.
WebKitWebView* loaded_window(platform::App& app, const std::string& label);

// Runs `body` as an async function in the page's main world and answers its JSON result, or the
// exception's text as {"error": ...}.
nlohmann::json call_js(WebKitWebView* view, const std::string& body,
                       std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace uitest
