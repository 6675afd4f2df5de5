// What waits for the pages from command lines: qm_launch_files, qm_launch_apps, qm_links_launch.
#include "files/launch.h"
#include "links/links.h"
#include "platform/app.h"
#include "shell/commands.h"

namespace shell {
namespace {

// The caller's label decides the answer: for any page but the hub, take_pending returns a refusal,
// which is sent as an error and leaves the queue as it was.
void answer_taken(platform::CommandRequest& request, links::PendingQueue& queue) {
  auto items = links::take_pending(queue, request.label);
  if (items)
    request.responder.json(nlohmann::json(*items));
  else
    request.responder.error(items.error());
}

void qm_launch_files(platform::App& app, platform::CommandRequest& request) {
  // There is no error branch here: whatever list comes back for this label is sent as the answer.
  auto paths = files::take_launch_files(*app.states().launch, *app.states().suite, request.label);
  request.responder.json(nlohmann::json(paths));
}

void qm_launch_apps(platform::App& app, platform::CommandRequest& request) {
  answer_taken(request, *app.states().launch_apps);
}

void qm_links_launch(platform::App& app, platform::CommandRequest& request) {
  answer_taken(request, *app.states().links);
}

}  // namespace

// The handlers dereference their states directly, so those must be set before a command runs.
void add_launch_commands(CommandMap& map) {
  map.emplace_back("qm_launch_files", qm_launch_files);
  map.emplace_back("qm_launch_apps", qm_launch_apps);
  map.emplace_back("qm_links_launch", qm_links_launch);
}

}  // namespace shell
