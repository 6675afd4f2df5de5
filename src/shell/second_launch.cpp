/*
 * Sorts a command line into join links, launch apps and files, and delivers each kind to its
 * managed state together with a hook to the hub. A later launch takes the same path and then
 * raises the hub window. The states must already be managed when this runs.
 */
#include "shell/second_launch.h"

#include "commands/labels.h"
#include "files/grants.h"
#include "files/launch.h"
#include "files/launch_args.h"
#include "links/command_line.h"
#include "links/links.h"
#include "platform/app.h"
#include "platform/main_thread.h"
#include "windows/hub_hook.h"
#include "windows/suite.h"
#include "windows/suite_windows.h"

namespace shell {

void deliver_command_line(platform::App& app, const std::vector<std::string>& args,
                          const std::string& cwd) {
  const platform::ManagedStates& states = app.states();
  const auto hook = windows::hub_hook(app);
  const bool suite = states.get<windows::Suite>().suite;
  links::deliver_pending(states.get<links::Links>(), suite, links::collect_join_links(args), hook);
  links::deliver_pending(states.get<links::LaunchApps>(), suite, links::collect_launch_apps(args),
                         hook);
  files::deliver_launch_files(states.get<files::Launch>(), states.get<files::Grants>(),
                              files::collect_launch_files(args, cwd), hook);
}

void handle_second_instance(platform::App& app, const std::vector<std::string>& args,
                            const std::string& cwd) {
  deliver_command_line(app, args, cwd);
  // Delivery has already happened, so without a hub there is just no window to raise.
  if (!app.windows().find(commands::kHubLabel)) return;
  const std::string hub(commands::kHubLabel);
  // The hub is looked up again when the post runs, as it may have closed by then; a captured
  // window pointer could dangle.
  platform::post_to_main([&app, hub] {
    if (auto* w = app.windows().find(hub)) gtk_window_deiconify(w->window);
  });
  platform::post_to_main([&app, hub] {
    if (auto* w = app.windows().find(hub)) windows::focus_window(w->window);
  });
}

}  // namespace shell
