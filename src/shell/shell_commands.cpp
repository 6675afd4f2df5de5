// qm_info and qm_test_windows.
#include "platform/app.h"
#include "shell/command_handler.h"
#include "shell/command_table.h"
#include "shell/config.h"

namespace shell {
namespace {

// The label comes from the request and everything else from the ShellConfig that setup put in the
// app's states, so this command depends on setup having run.
void qm_info(platform::App& app, platform::CommandRequest& request) {
  const ShellConfig& cfg = app.states().get<ShellConfig>();
  request.responder.json(
      info_answer({cfg.app, cfg.name, cfg.version, cfg.suite, cfg.store, request.label}));
}

// Answers at once with a fixed error, so the caller still gets a reply.
void qm_test_windows(platform::App&, platform::CommandRequest& request) {
  request.responder.error(std::string(commands::kNotInReleaseBuilds));
}

}  // namespace

void add_shell_commands(commands::CommandMap& map) {
  map.emplace_back("qm_info", qm_info);
  map.emplace_back("qm_test_windows", qm_test_windows);
}

}  // namespace shell
