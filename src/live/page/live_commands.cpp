// The page-facing live commands as the dispatcher runs them, each where its row says: inputs taken
// in the order the pages rely on; server starts, announcements, browses and relays on the blocking
// pool (they wait for a thread, the daemon or the network); sends, long polls and exports as tasks
// on the shared runtime that hold no thread while they wait.
#include <boost/asio/co_spawn.hpp>

#include "account/account.h"
#include "commands/args.h"
#include "commands/body_bytes.h"
#include "live/page/discovery.h"
#include "live/page/page_connections.h"
#include "live/page/registration.h"
#include "live/page/session_commands.h"
#include "platform/app.h"
#include "platform/runtime.h"

namespace live::page {
namespace {

// A send names its connection in this header because its whole payload is the batch of frames.
constexpr std::string_view kLiveIdHeader = "x-qm-live";

// The tablet mode's view id: read (it must be text when present) and otherwise ignored, since
// windows, not views, own live state here.
std::optional<std::string> view_error(const commands::Args& args) {
  auto view = args.optional<std::string>("view");
  if (!view) return view.error().text;
  return std::nullopt;
}

// Starts the task and returns at once. The answer is the completion handler: it is called later
// with an exception pointer, null on success, followed by the task's result, so it must own
// whatever it needs to reply.
template <class Task, class Answer>
void spawn_on_runtime(Task task, Answer answer) {
  boost::asio::co_spawn(platform::shared_runtime(), std::move(task), std::move(answer));
}

// The view is checked before the arguments, so when both are wrong the page is told about the
// view; the discovery and relay commands take them the other way round. The id in the answer is
// what the page passes to send, recv and close.
void qm_live_open(platform::App& app, platform::CommandRequest& request) {
  commands::Args args(request.name, request.payload, request.headers);
  if (auto error = view_error(args)) return request.responder.error(*error);
  auto open = args.required<OpenArgs>("args");
  if (!open) return request.responder.error(open.error().text);
  // The executor is for the connection's event queue. The open itself runs on the calling thread
  // and, for a local connection, may have to start the window's server first.
  auto id = open_connection(app.states().get<LiveRegistry>(), request.label, *open,
                            platform::shared_runtime().get_executor());
  if (id)
    request.responder.json(nlohmann::json(*id));
  else
    request.responder.error(id.error());
}

void qm_live_send(platform::App& app, platform::CommandRequest& request) {
  // A missing header stays empty here and is refused by send_batch, which looks at the id before
  // the body; with both missing, the page is told about the id.
  std::optional<std::string> id;
  if (auto it = request.headers.find(kLiveIdHeader); it != request.headers.end()) id = it->second;
  // The payload is moved from, so nothing after this line may read it.
  const auto body = commands::body_bytes(std::move(request.payload));
  auto sent = send_batch(app.states().get<LiveRegistry>(), request.label, id, body);
  if (sent)
    request.responder.json_text("null");
  else
    request.responder.error(sent.error());
}

// An id that is unknown or belongs to another window is not a command error: receive answers it
// with a single close record whose reason is "gone".
void qm_live_recv(platform::App& app, platform::CommandRequest& request) {
  commands::Args args(request.name, request.payload, request.headers);
  if (auto error = view_error(args)) return request.responder.error(*error);
  auto id = args.required<std::uint64_t>("id");
  if (!id) return request.responder.error(id.error().text);
  // This function returns long before a quiet connection has an event. The coroutine therefore
  // takes its own copy of the label, and the handler its own copy of the responder.
  spawn_on_runtime(receive(app.states().get<LiveRegistry>(), request.label, *id),
                   [responder = request.responder](std::exception_ptr failed, Bytes answer) {
                     // After an exception the result is only a default-constructed value, and an
                     // empty answer would hold no record at all for the page to read.
                     if (failed)
                       responder.error(std::string(kErrorPrefix) + "internal failure");
                     else
                       responder.bytes(std::move(answer));
                   });
}

// Answers null even when the id is unknown or belongs to another window; close_page_connection
// leaves the connection alone in that case.
void qm_live_close(platform::App& app, platform::CommandRequest& request) {
  commands::Args args(request.name, request.payload, request.headers);
  if (auto error = view_error(args)) return request.responder.error(*error);
  auto id = args.required<std::uint64_t>("id");
  if (!id) return request.responder.error(id.error().text);
  close_page_connection(app.states().get<LiveRegistry>(), request.label, *id);
  request.responder.json_text("null");
}

void qm_live_session(platform::App& app, platform::CommandRequest& request) {
  commands::Args args(request.name, request.payload, request.headers);
  if (auto error = view_error(args)) return request.responder.error(*error);
  LiveRegistry& registry = app.states().get<LiveRegistry>();
  const std::string& key = request.label;
  request.responder.json_text(session_info_json(window_session_info(registry, key)));
}

void qm_live_export(platform::App& app, platform::CommandRequest& request) {
  commands::Args args(request.name, request.payload, request.headers);
  if (auto error = view_error(args)) return request.responder.error(*error);
  LiveRegistry& registry = app.states().get<LiveRegistry>();
  const std::string& key = request.label;
  spawn_on_runtime(export_session(registry, key),
                   [responder = request.responder](std::exception_ptr failed,
                                                   std::expected<Bytes, std::string> state) {
                     // The exception has to be tested first: the result is then
                     // default-constructed, and a default std::expected counts as a success, so
                     // the failure would reach the page as an empty export.
                     if (failed)
                       responder.error(std::string(kErrorPrefix) + "internal failure");
                     else if (state)
                       responder.bytes(std::move(*state));
                     else
                       responder.error(state.error());
                   });
}

// The whole payload is passed on as bytes, so there are no named arguments and no view to check.
// Success is answered in the same form as qm_live_session.
void qm_live_start_from(platform::App& app, platform::CommandRequest& request) {
  const auto body = commands::body_bytes(std::move(request.payload));
  auto info = start_session_from(app.states().get<LiveRegistry>(), request.label, body);
  if (info)
    request.responder.json_text(session_info_json(*info));
  else
    request.responder.error(info.error());
}

// advertise, unadvertise and browse: the dispatcher has read `args` and passed the caller
// through the gate (browse admits the hub too); they run on the blocking pool, since they wait
// for the daemon. The window's key is its label.
template <class Step>
void discovery_command(platform::App& app, platform::CommandRequest& request, Step step) {
  // The step runs before this function returns, so it may use the key, the arguments and the
  // responder by reference. It must send the reply itself; when the arguments or the view are bad,
  // the error goes out here and the step is not run.
  commands::Args args(request.name, request.payload, request.headers);
  auto ad = args.required<AdArgs>("args");
  if (!ad) return request.responder.error(ad.error().text);
  if (auto error = view_error(args)) return request.responder.error(*error);
  LiveRegistry& registry = app.states().get<LiveRegistry>();
  const std::string& key = request.label;
  step(registry, key, *ad, request.responder);
}

// The shared reply of commands that have nothing to return: null on success, else the error text
// unchanged.
void answer_null(const std::expected<void, std::string>& done,
                 const platform::Responder& responder) {
  if (done)
    responder.json_text("null");
  else
    responder.error(done.error());
}

void qm_live_advertise(platform::App& app, platform::CommandRequest& request) {
  discovery_command(app, request,
                    [](LiveRegistry& registry, const std::string& key, const AdArgs& ad,
                       const platform::Responder& responder) {
                      answer_null(advertise(registry, key, ad), responder);
                    });
}

void qm_live_unadvertise(platform::App& app, platform::CommandRequest& request) {
  discovery_command(app, request,
                    [](LiveRegistry& registry, const std::string& key, const AdArgs& ad,
                       const platform::Responder& responder) {
                      // The page also gets null when this window had no such announcement; only a
                      // bad tag or room, or an announcer that has stopped, gives an error.
                      answer_null(unadvertise(registry, key, ad), responder);
                    });
}

void qm_live_browse(platform::App& app, platform::CommandRequest& request) {
  // The window's key goes unused, since a lookup does not depend on the window having a session.
  discovery_command(app, request,
                    [](LiveRegistry& registry, const std::string&, const AdArgs& ad,
                       const platform::Responder& responder) {
                      auto rows = browse(registry, ad);
                      // Finding nothing within the wait is a success with an empty list; an error
                      // means a bad tag or room, or trouble with the daemon.
                      if (rows)
                        responder.json_text(*rows);
                      else
                        responder.error(rows.error());
                    });
}

void qm_live_relay(platform::App& app, platform::CommandRequest& request) {
  commands::Args args(request.name, request.payload, request.headers);
  auto relay = args.required<RelayArgs>("args");
  if (!relay) return request.responder.error(relay.error().text);
  if (auto error = view_error(args)) return request.responder.error(*error);
  LiveRegistry& registry = app.states().get<LiveRegistry>();
  const std::string& key = request.label;
  // The account's base URL is asked for at each start, and the page's relay URL is checked against
  // that value.
  answer_null(start_relay(registry, key, *relay, app.states().get<account::Account>().base_url()),
              request.responder);
}

void qm_live_relay_stop(platform::App& app, platform::CommandRequest& request) {
  commands::Args args(request.name, request.payload, request.headers);
  if (auto error = view_error(args)) return request.responder.error(*error);
  LiveRegistry& registry = app.states().get<LiveRegistry>();
  const std::string& key = request.label;
  // Does nothing when no link is running, so the page may stop twice and still gets null.
  stop_relay(registry, key);
  request.responder.json_text("null");
}

}  // namespace

// The handlers are local to this file, so this table is the only way to reach them: a new command
// needs its line here as well.
void register_commands(commands::CommandMap& map) {
  map.emplace_back("qm_live_open", qm_live_open);
  map.emplace_back("qm_live_send", qm_live_send);
  map.emplace_back("qm_live_recv", qm_live_recv);
  map.emplace_back("qm_live_close", qm_live_close);
  map.emplace_back("qm_live_session", qm_live_session);
  map.emplace_back("qm_live_export", qm_live_export);
  map.emplace_back("qm_live_start_from", qm_live_start_from);
  map.emplace_back("qm_live_advertise", qm_live_advertise);
  map.emplace_back("qm_live_unadvertise", qm_live_unadvertise);
  map.emplace_back("qm_live_browse", qm_live_browse);
  map.emplace_back("qm_live_relay", qm_live_relay);
  map.emplace_back("qm_live_relay_stop", qm_live_relay_stop);
}

void watch_windows(platform::App& app) {
  // The listener keeps a reference to the application, which must therefore outlive it.
  app.windows().add_global_listener([&app](const platform::WindowEvent& event) {
    // Live state is kept per window label, so it goes only when the window itself is destroyed;
    // other window events leave it alone.
    if (event.kind != platform::WindowEventKind::Destroyed) return;
    // A window can be destroyed when there is no live registry, and then there is nothing to clean
    // up.
    if (auto* registry = app.states().find<LiveRegistry>())
      cleanup_window_live(*registry, event.label);
  });
}

}  // namespace live::page
