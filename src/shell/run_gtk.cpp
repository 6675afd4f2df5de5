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
#include "shell/commands.h"
#include "shell/second_launch.h"
#include "shell/setup.h"

namespace shell {

void prepare_process() {
  ::signal(SIGPIPE, SIG_IGN);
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
          const auto& site = app.states().site;
          if (!site) {
            std::fputs(std::string(kMissingState).c_str(), stderr);
            std::abort();
          }
          return protocol::serve_site_request(*site, path, method, platform::shell_resource);
        });
    files::attach_download_hook(app, context);
  };
  platform::App app(options.app_id, std::move(hooks));
  app.set_dialogs(files::make_gtk_dialog_runner(app));
  return app.run(argc, argv);
}

}  // namespace shell
