#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "platform/channel.h"
#include "platform/folders.h"
#include "platform/gobj.h"
#include "platform/opener.h"
#include "platform/states.h"
#include "platform/window_state.h"
#include "platform/windows.h"

namespace platform {

class App;

using CommandLine = std::vector<std::string>;

struct AppHooks {
  // Runs once, on the primary instance's first command line, before the loop serves anything else.
  std::function<std::expected<void, std::string>(App&, const CommandLine& args,
                                                 const std::string& cwd)>
      setup;
  // A later launch of the program: its arguments (without the program path) and working folder.
  std::function<void(App&, const CommandLine& args, const std::string& cwd)> second_instance;
  // Handles the page commands of every web view.
  CommandDispatcher dispatcher;
  // Every web context the shell makes passes through here (the scheme, the extension folder).
  std::function<void(App&, WebKitWebContext*)> configure_context;
  // Called on the event-loop thread right after a successful setup (tests drive the shell here).
  std::function<void(App&)> after_setup;
};

// The application: one GtkApplication (single instance over D-Bus), its windows, the app's managed
// states and the suite's web context. Lives for the whole process, on the event-loop thread.
class App {
 public:
  App(AppNames names, AppHooks hooks);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Runs the event loop until the last window closes; answers the exit status.
  int run(int argc, char** argv);
  void quit();

  const std::string& app_id() const { return names_.id; }
  const AppNames& names() const { return names_; }
  const AppFolders& folders() const { return folders_; }
  GtkApplication* gtk() const { return gtk_app_.get(); }
  WindowRegistry& windows() { return windows_; }
  ManagedStates& states() { return states_; }
  const ManagedStates& states() const { return states_; }
  WindowStateStore& window_state() { return window_state_; }
  const CommandDispatcher& dispatcher() const { return hooks_.dispatcher; }
  // The desktop's default program for outside addresses (none until the app sets one); tests put
  // a recorder here.
  const SystemOpener& opener() const { return opener_; }
  void set_opener(SystemOpener opener) { opener_ = std::move(opener); }

  // The suite's own web context (its profile lives in the local-data folder); made on first use.
  WebKitWebContext* web_context();
  // A further web context whose storage and caches live in `folder`, configured as the suite's.
  GObjectPtr<WebKitWebContext> make_web_context(const std::filesystem::path& folder);

 private:
  static int on_command_line(GApplication* app, GApplicationCommandLine* cmdline, gpointer self);
  static void on_startup(GApplication* app, gpointer self);

  AppNames names_;
  AppHooks hooks_;
  AppFolders folders_;
  GObjectPtr<GtkApplication> gtk_app_;
  GObjectPtr<WebKitWebContext> web_context_;
  WindowRegistry windows_;
  ManagedStates states_;
  WindowStateStore window_state_;
  SystemOpener opener_ = [](const std::string&, OpenDone) {};
  bool set_up_ = false;
};

}  // namespace platform
