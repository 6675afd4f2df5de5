/*
 * Runs the GTK application and creates its web contexts. run connects the signal handlers and
 * enters the loop; GApplication passes each launch's arguments to on_command_line in the primary
 * process, where set_up_ separates the first, which runs setup, from later ones, which go to
 * second_instance. Both ways of making a web context end in the same configure_context hook.
 */
#include "platform/app.h"

#include <cstdio>

#include "platform/icon.h"
#include "platform/main_thread.h"

namespace platform {

// folders_ is built from names_, not from the moved-from parameter, so names_ must stay declared
// before it.
App::App(AppNames names, AppHooks hooks)
    : names_(std::move(names)), hooks_(std::move(hooks)), folders_(app_folders(names_)) {}

App::~App() = default;

WebKitWebContext* App::web_context() {
  if (!web_context_) {
    GObjectPtr<WebKitWebsiteDataManager> data;
    if (folders_.local_data) {
      std::string base = folders_.local_data->string();
      std::string cache = (std::filesystem::path(g_get_user_cache_dir()) / names_.id).string();
      data.reset(webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                                 "base-cache-directory", cache.c_str(), nullptr));
    } else {
      // Without a local-data folder, website data is kept in memory only.
      data.reset(webkit_website_data_manager_new_ephemeral());
    }
    web_context_.reset(webkit_web_context_new_with_website_data_manager(data.get()));
    // The member is set before the hook runs, so a hook that calls web_context() gets this context
    // instead of making another.
    if (hooks_.configure_context) hooks_.configure_context(*this, web_context_.get());
  }
  return web_context_.get();
}

GObjectPtr<WebKitWebContext> App::make_web_context(const std::filesystem::path& folder) {
  std::string base = folder.string();
  GObjectPtr<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
      "base-data-directory", base.c_str(), "base-cache-directory", base.c_str(), nullptr));
  GObjectPtr<WebKitWebContext> context(
      webkit_web_context_new_with_website_data_manager(data.get()));
  if (hooks_.configure_context) hooks_.configure_context(*this, context.get());
  return context;
}

void App::quit() {
  if (gtk_app_) g_application_quit(G_APPLICATION(gtk_app_.get()));
}

void App::on_startup(GApplication*, gpointer data) {
  set_default_window_icon(static_cast<App*>(data)->names_.resources);
}

int App::on_command_line(GApplication*, GApplicationCommandLine* cmdline, gpointer data) {
  auto* self = static_cast<App*>(data);
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
  CommandLine args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);  // the program's path is not an item
  g_strfreev(argv);
  const gchar* cwd = g_application_command_line_get_cwd(cmdline);
  std::string dir = cwd ? cwd : "";

  if (self->set_up_) {
    if (self->hooks_.second_instance) self->hooks_.second_instance(*self, args, dir);
    return 0;
  }
  // Set ahead of the hook: if setup runs the loop itself, a launch arriving meanwhile counts as a
  // later one. It stays set after a failure, so setup is not retried.
  self->set_up_ = true;
  auto result = self->hooks_.setup ? self->hooks_.setup(*self, args, dir)
                                   : std::expected<void, std::string>{};
  if (!result) {
    std::fprintf(stderr, "Failed to setup app: %s\n", result.error().c_str());
    self->quit();
    return 1;
  }
  if (self->hooks_.after_setup) self->hooks_.after_setup(*self);
  return 0;
}

int App::run(int argc, char** argv) {
  // Window places need positions, which Wayland does not give: prefer X11 where it exists.
  gdk_set_allowed_backends("x11,*");
  // Unlike gtk_init, this returns false without a display instead of ending the process, so the
  // message can name the program.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "%s failed to start: cannot open display\n", names_.title.c_str());
    return 1;
  }
  gtk_app_.reset(gtk_application_new(names_.id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE));
  g_signal_connect(gtk_app_.get(), "startup", G_CALLBACK(on_startup), this);
  g_signal_connect(gtk_app_.get(), "command-line", G_CALLBACK(on_command_line), this);
  // Setup already runs inside g_application_run, so posting has to be open before that call.
  open_main_posts();
  const int status = g_application_run(G_APPLICATION(gtk_app_.get()), argc, argv);
  // Before anything waits for the jobs still running: one may be waiting for the loop.
  close_main_posts();
  return status;
}

}  // namespace platform
