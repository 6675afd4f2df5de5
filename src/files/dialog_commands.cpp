// The three dialog commands as the dispatcher runs them: the dialog on the event-loop thread, where
// the command starts, the grants and the answer on the blocking pool, since a grant writes
// grants.json.
#include "commands/args.h"
#include "files/dialog_flow.h"
#include "files/registration.h"
#include "platform/app.h"
#include "platform/runtime.h"

namespace files {
namespace {

void run(files::DialogCommand command, platform::App& app, platform::CommandRequest& request) {
  const files::DialogServices services{
      .runner = *app.states().get<Dialogs>().runner,
      .grants = app.states().get<files::Grants>(),
      .on_worker = [](std::function<void()> fn) { platform::post_blocking(std::move(fn)); },
  };
  commands::Args args(request.name, request.payload, request.headers);
  files::run_dialog_command(command, args, request.label, services,
                            [responder = request.responder](auto answer) {
                              if (answer)
                                responder.json(*answer);
                              else
                                responder.error(answer.error());
                            });
}

}  // namespace

void add_dialog_commands(commands::CommandMap& map) {
  map.emplace_back("qm_open_dialog", [](platform::App& app, platform::CommandRequest& request) {
    run(files::DialogCommand::open, app, request);
  });
  map.emplace_back("qm_save_dialog", [](platform::App& app, platform::CommandRequest& request) {
    run(files::DialogCommand::save, app, request);
  });
  map.emplace_back("qm_open_folder_dialog",
                   [](platform::App& app, platform::CommandRequest& request) {
                     run(files::DialogCommand::folder, app, request);
                   });
}

}  // namespace files
