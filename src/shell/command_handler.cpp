/*
 * Joins the command table with the functions the features register and passes each request to the
 * resulting dispatcher. The dispatcher also gets a callback that reads the suite from the app's
 * windows::Suite state.
 */
#include "shell/command_handler.h"

#include "account/registration.h"
#include "carry/registration.h"
#include "control/registration.h"
#include "files/registration.h"
#include "links/registration.h"
#include "live/page/registration.h"
#include "platform/app.h"
#include "shell/command_table.h"
#include "shell/test_commands.h"
#include "updates/registration.h"
#include "windows/registration.h"
#include "windows/suite.h"

namespace shell {

namespace {

// Every feature adds the functions of its own commands.
const commands::Dispatcher& dispatcher() {
  // Built once, on the first command, and kept for the life of the process; registrations
  // therefore run then, not at start-up.
  static const commands::Dispatcher dispatcher(
      command_table(),
      [] {
        commands::CommandMap map;
        add_shell_commands(map);
        files::register_commands(map);
        windows::register_commands(map);
        links::register_commands(map);
        live::page::register_commands(map);
        account::register_commands(map);
        updates::register_commands(map);
        control::register_commands(map);
        carry::register_commands(map);
        return map;
      }(),
      [](platform::App& app) { return app.states().get<windows::Suite>().suite; });
  return dispatcher;
}

}  // namespace

bool dispatch_command(platform::App& app, platform::CommandRequest&& request) {
#ifdef QM_TEST_BUILD
  // Test commands get the first look. A false return must leave the request intact, as it is moved
  // into the dispatcher next.
  if (run_test_command(app, request)) return true;
#endif
  return dispatcher().dispatch(app, std::move(request));
}

}  // namespace shell
