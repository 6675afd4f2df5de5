/*
 * Prepares the process, then assembles the application and runs it. The hooks are filled first
 * because the App takes them over when constructed; window state, the link opener and the dialogs
 * are set on the App before its loop starts.
 */
#include "shell/run.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "files/dialog_runner_gtk.h"
#include "files/downloads_gtk.h"
#include "platform/app.h"
#include "platform/folders.h"
#include "platform/scheme.h"
#include "protocol/outside_links.h"
#include "protocol/site.h"
#include "shell/dispatcher.h"
#include "shell/second_launch.h"
#include "shell/setup.h"
#include "windows/window_state_file.h"

namespace shell {

void prepare_process() {
  ::signal(SIGPIPE, SIG_IGN);
  // open returns the lowest free descriptor, so going upwards fills each gap exactly: with 0 open
  // and 1 closed, it yields 1. Any other result, including failure, aborts.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    int opened = ::open("/dev/null", O_RDWR);
    if (opened != fd) std::abort();
  }
}

int run(int argc, char** argv, RunOptions options) {
  platform::AppHooks hooks;
  hooks.setup = setup_shell;
  hooks.second_instance = handle_second_instance;
  hooks.after_setup = std::move(options.after_setup);
  hooks.dispatcher = dispatch_command;
  hooks.configure_context = [](platform::App& app, WebKitWebContext* context) {
    webkit_web_context_set_web_extensions_directory(context,
                                                    platform::web_extensions_dir().c_str());
    platform::register_quillmar_scheme(
        context, [&app](const std::string& path, const std::string& method) {
          // Site is fetched on each request, so it must be managed before the first request, not
          // before this registration.
          return protocol::serve_site_request(app.states().get<protocol::Site>(), path, method,
                                              platform::shell_resource);
        });
    files::attach_download_hook(app, context);
  };
  platform::App app(options.app_id, std::move(hooks));
  // Without a config folder, no window state file is configured.
  if (const auto& config = app.folders().config)
    app.window_state().configure(*config / windows::kWindowStateFileName,
                                 windows::window_state_format());
  app.set_opener(platform::desktop_opener(protocol::may_open_outside));
  app.states().manage(std::make_unique<files::Dialogs>(files::make_gtk_dialog_runner(app)));
  return app.run(argc, argv);
}

}  // namespace shell
