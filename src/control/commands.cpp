// The control commands: qm_control_start, qm_control_stop, qm_control_server,
// qm_control_new_token, qm_control_reply, qm_control_drop_session. The dispatcher has read the
// arguments their rows list and applied the suite and hub rule before they run.
#include "commands/args.h"
#include "control/control.h"
#include "control/hub.h"
#include "control/registration.h"
#include "platform/app.h"

namespace control {
namespace {

// Starting twice is no error: a server that already runs is kept and its info is answered again.
// An error text, such as the one for no free port, goes to the page as it is.
void qm_control_start(platform::App& app, platform::CommandRequest& request) {
  auto info = app.states().get<Control>().start(app_hub(app));
  if (!info) return request.responder.error(info.error());
  request.responder.json(*info);
}

// Answers only after the connections have ended, and answers null too when no server was running.
void qm_control_stop(platform::App& app, platform::CommandRequest& request) {
  app.states().get<Control>().stop();
  request.responder.json_text("null");
}

void qm_control_server(platform::App& app, platform::CommandRequest& request) {
  request.responder.json(app.states().get<Control>().server());
}

void qm_control_new_token(platform::App& app, platform::CommandRequest& request) {
  request.responder.json(nlohmann::json(app.states().get<Control>().new_token()));
}

// Carries the hub's answer back to the request waiting under `id`. Each argument error returns at
// once, so the request is answered a single time and nothing is delivered.
void qm_control_reply(platform::App& app, platform::CommandRequest& request) {
  commands::Args args(request.name, request.payload, request.headers);
  auto id = args.required<std::uint64_t>("id");
  if (!id) return request.responder.error(id.error().text);
  // Two layers: the outer result fails on a bad argument, the inner optional is empty when there
  // is no answer to pass on.
  auto answer = args.optional<nlohmann::json>("answer");
  if (!answer) return request.responder.error(answer.error().text);
  auto missing = args.optional<bool>("missing");
  if (!missing) return request.responder.error(missing.error().text);
  // An absent `missing` counts as false. When it is true, the answer is ignored.
  app.states().get<Control>().reply(*id, std::move(*answer), missing->value_or(false));
  request.responder.json_text("null");
}

// Answers with the boolean from the drop, which is false when no server runs.
void qm_control_drop_session(platform::App& app, platform::CommandRequest& request) {
  commands::Args args(request.name, request.payload, request.headers);
  auto id = args.required<std::string>("id");
  if (!id) return request.responder.error(id.error().text);
  request.responder.json(nlohmann::json(app.states().get<Control>().drop_session(*id)));
}

}  // namespace

// The map's keys are string views; these literals live for the whole program, so the views stay
// valid.
void register_commands(commands::CommandMap& map) {
  map.emplace_back("qm_control_start", qm_control_start);
  map.emplace_back("qm_control_stop", qm_control_stop);
  map.emplace_back("qm_control_server", qm_control_server);
  map.emplace_back("qm_control_new_token", qm_control_new_token);
  map.emplace_back("qm_control_reply", qm_control_reply);
  map.emplace_back("qm_control_drop_session", qm_control_drop_session);
}

}  // namespace control
