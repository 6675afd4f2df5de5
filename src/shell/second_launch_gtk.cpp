/*
 * Answers a later launch by restoring and presenting the main window if it exists; the arguments
 * go unread.
 */
#include "shell/second_launch.h"

#include "platform/app.h"

namespace shell {

void handle_second_instance(platform::App& app, const std::vector<std::string>&,
                            const std::string&) {
  if (auto* hub = app.windows().find("main")) {
    gtk_window_deiconify(hub->window);
    gtk_window_present(hub->window);
  }
}

}  // namespace shell
