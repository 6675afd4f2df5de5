// The file commands as the dispatcher runs them: arguments taken in order, whole-file reads and
// writes on the blocking pool so the runtime's workers stay free.
#include <boost/asio/post.hpp>

#include "commands/args.h"
#include "commands/body_bytes.h"
#include "files/commands.h"
#include "files/registration.h"
#include "platform/app.h"
#include "platform/runtime.h"
#include "util/memfd.h"

namespace files {
namespace {

// The work is queued and this returns without running it inline, so a handler ends before its
// answer exists. The answer comes later, from a pool thread, through the responder the work
// carries.
template <class Work>
void on_blocking_pool(Work work) {
  boost::asio::post(platform::blocking_pool(), std::move(work));
}

void qm_read_file(platform::App& app, platform::CommandRequest& request) {
  commands::Args args(request.name, request.payload, request.headers);
  auto path = args.required<std::string>("path");
  if (!path) return request.responder.error(path.error().text);
  // The path is moved in and the responder copied, so the queued work needs nothing from
  // `request`. The grants are held by reference: the app's states must outlive whatever is still
  // queued.
  on_blocking_pool([&grants = app.states().get<files::Grants>(), path = std::move(*path),
                    responder = request.responder] {
    auto bytes = files::read_file(grants, path);
    if (bytes)
      responder.bytes(std::move(*bytes));
    else
      responder.error(bytes.error());
  });
}

void qm_write_file(platform::App& app, platform::CommandRequest& request) {
  std::optional<std::string> header;
  if (auto it = request.headers.find("x-qm-path"); it != request.headers.end()) header = it->second;
  // This moves the payload out of the request, so nothing after it may read request.payload.
  auto body = commands::body_bytes(std::move(request.payload));
  on_blocking_pool([&grants = app.states().get<files::Grants>(), header = std::move(header),
                    body = std::move(body), responder = request.responder] {
    // The view borrows from `body`, which the lambda owns until write_file has returned. A missing
    // header or body is passed on as none, so write_file alone decides which error comes first:
    // the path's, then the body's.
    std::optional<files::ByteView> view;
    if (body) view = files::ByteView(*body);
    auto done = files::write_file(grants, header, view);
    if (done)
      responder.json_text("null");
    else
      responder.error(done.error());
  });
}

// Runs on the calling thread, unlike the two whole-file commands. A missing file or a folder still
// takes the success branch, with JSON null; once the path argument is read, the one error is a
// refusal by the grants.
void qm_stat(platform::App& app, platform::CommandRequest& request) {
  commands::Args args(request.name, request.payload, request.headers);
  auto path = args.required<std::string>("path");
  if (!path) return request.responder.error(path.error().text);
  auto answer = files::stat_path(app.states().get<files::Grants>(), *path);
  if (answer)
    request.responder.json(*answer);
  else
    request.responder.error(answer.error());
}

// Also answers on the calling thread. Here a folder that cannot be opened is an error, where
// qm_stat would answer null.
void qm_list_dir(platform::App& app, platform::CommandRequest& request) {
  commands::Args args(request.name, request.payload, request.headers);
  auto path = args.required<std::string>("path");
  if (!path) return request.responder.error(path.error().text);
  auto answer = files::list_dir(app.states().get<files::Grants>(), *path);
  if (answer)
    request.responder.json(*answer);
  else
    request.responder.error(answer.error());
}

}  // namespace

void add_file_commands(commands::CommandMap& map) {
  map.emplace_back("qm_read_file", qm_read_file);
  map.emplace_back("qm_write_file", qm_write_file);
  map.emplace_back("qm_stat", qm_stat);
  map.emplace_back("qm_list_dir", qm_list_dir);
}

}  // namespace files
