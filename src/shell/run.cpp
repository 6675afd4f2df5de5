#include "shell/run.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "files/downloads.h"
#include "files/gtk_dialog_runner.h"
#include "live/page/registration.h"
#include "platform/app.h"
#include "platform/folders.h"
#include "platform/runtime.h"
#include "platform/stream/scheme.h"
#include "protocol/outside_links.h"
#include "protocol/site.h"
#include "shell/command_handler.h"
#include "shell/config.h"
#include "shell/second_launch.h"
#include "shell/setup.h"
#include "updates/feed.h"
#include "updates/questions.h"
#include "updates/restart.h"
#include "updates/updater.h"
#include "windows/window_state_file.h"

// The embedded resources (bridge script, icons, the shell's pages). Naming the bundle links its
// object file out of the static library, and with it the constructor that registers it.
extern "C" GResource* qm_resources_get_resource(void);

namespace shell {

void prepare_process() {
  ::signal(SIGPIPE, SIG_IGN);
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    int opened = ::open("/dev/null", O_RDWR);
    if (opened != fd) std::abort();
  }
}

namespace {

// What an update check needs of the program: its names, the file an update replaces (the
// AppImage it runs from, if any) and the restart into the new version.
updates::CheckEnv update_env(platform::App& app) {
  updates::CheckEnv env;
  env.product_name = std::string(kProductName);
  env.running_version = QM_VERSION;
  env.target = std::string(updates::this_target());
  if (const char* appimage = std::getenv("APPIMAGE")) env.appimage = appimage;
  env.restart = [&app](const std::filesystem::path& program) {
    return updates::restart_program(G_APPLICATION(app.gtk()), program);
  };
  return env;
}

}  // namespace

int run(int argc, char** argv, RunOptions options) {
  platform::AppHooks hooks;
  hooks.setup = [setup = options.setup](platform::App& app, const std::vector<std::string>& args,
                                        const std::string& cwd) {
    return setup_shell(app, args, cwd, setup);
  };
  hooks.second_instance = handle_second_instance;
  hooks.after_setup = std::move(options.after_setup);
  hooks.dispatcher = dispatch_command;
  hooks.configure_context = [](platform::App& app, WebKitWebContext* context) {
    const auto extensions =
        platform::web_extensions_dir(QM_WEBEXT_BUILD_DIR, QM_WEBEXT_INSTALL_DIR);
    webkit_web_context_set_web_extensions_directory(context, extensions.c_str());
    platform::register_quillmar_scheme(
        context, [&app](const std::optional<std::string>& path, const std::string& method) {
          return protocol::serve_site_request(
              app.states().get<protocol::Site>(), path, method, [](std::string_view name) {
                return platform::shell_resource(kResourcePrefix, name);
              });
        });
    files::attach_download_hook(app, context);
  };
  (void)qm_resources_get_resource();
  platform::App app(platform::AppNames{.id = options.app_id,
                                       .title = std::string(kProgramTitle),
                                       .resources = std::string(kResourcePrefix),
                                       .folder = std::string(kExecutableName)},
                    std::move(hooks));
  if (const auto& config = app.folders().config)
    app.window_state().configure(*config / windows::kWindowStateFileName,
                                 windows::window_state_format());
  app.set_opener(platform::desktop_opener(protocol::may_open_outside));
  app.states().manage(std::make_unique<files::Dialogs>(files::make_gtk_dialog_runner(app)));
  app.states().manage(
      std::make_unique<updates::Updater>(update_env(app), updates::make_gtk_update_questions(app)));
  live::page::watch_windows(app);
  const int status = app.run(argc, argv);
  // Jobs still running use the app's states and windows: they end before the app does. The
  // loop's posts are closed by now, so none of them waits for it.
  platform::stop_runtime();
  return status;
}

}  // namespace shell
