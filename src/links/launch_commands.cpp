// What waits for the pages from command lines: qm_launch_apps, qm_links_launch.
#include "links/links.h"
#include "links/registration.h"
#include "platform/app.h"

namespace links {
namespace {

// Taking the list also marks the queue ready, so after this answer later items go to the page hook
// and are no longer queued.
void answer_taken(platform::CommandRequest& request, PendingQueue& queue) {
  request.responder.json(nlohmann::json(take_pending(queue)));
}

void qm_launch_apps(platform::App& app, platform::CommandRequest& request) {
  answer_taken(request, app.states().get<LaunchApps>());
}

void qm_links_launch(platform::App& app, platform::CommandRequest& request) {
  answer_taken(request, app.states().get<Links>());
}

}  // namespace

void register_commands(commands::CommandMap& map) {
  // The names repeat those in kCommandRows, whose rows limit both commands to the hub.
  map.emplace_back("qm_launch_apps", qm_launch_apps);
  map.emplace_back("qm_links_launch", qm_links_launch);
}

}  // namespace links
