// The update commands as the dispatcher runs them: the status and the choice on the event loop,
// the check on the blocking pool, since it waits for the network and for the person's answer.

#include "commands/args.h"
#include "platform/app.h"
#include "updates/registration.h"
#include "updates/replies.h"
#include "updates/updater.h"

namespace updates {
namespace {

void updates_status(platform::App& app, platform::CommandRequest& request) {
  request.responder.json_text(updates_status_reply(app.states().get<Updates>()));
}

void updates_set_auto(platform::App& app, platform::CommandRequest& request) {
  commands::Args args(request.name, request.payload, request.headers);
  auto on = args.required<bool>("on");
  if (!on) {
    request.responder.error(std::move(on.error().text));
    return;
  }
  request.responder.json_text(set_auto_reply(app.states().get<Updates>(), *on));
}

// spawn_updates_check: a page's check, with the dialogs on.
void updates_check(platform::App& app, platform::CommandRequest& request) {
  Updates& updates = app.states().get<Updates>();
  const Updater& updater = app.states().get<Updater>();
  auto reply = check_reply(run_update_check(updates, updater.env(), /*interactive=*/true));
  if (!reply) return;  // installed: the program is starting again and nobody is answered
  if (*reply)
    request.responder.json_text(std::move(**reply));
  else
    request.responder.error(std::move(reply->error()));
}

}  // namespace

void register_commands(commands::CommandMap& map) {
  map.emplace_back("qm_updates_status", updates_status);
  map.emplace_back("qm_updates_set_auto", updates_set_auto);
  map.emplace_back("qm_updates_check", updates_check);
}

}  // namespace updates
