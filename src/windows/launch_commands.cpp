// What waits for the pages from command lines: qm_launch_files.
#include "files/launch.h"
#include "platform/app.h"
#include "windows/launch_files.h"
#include "windows/registration.h"
#include "windows/suite.h"

namespace windows {
namespace {

void qm_launch_files(platform::App& app, platform::CommandRequest& request) {
  auto paths = take_launch_files(app.states().get<files::Launch>(), app.states().get<Suite>(),
                                 request.label);
  request.responder.json(nlohmann::json(paths));
}

}  // namespace

void add_launch_file_commands(commands::CommandMap& map) {
  map.emplace_back("qm_launch_files", qm_launch_files);
}

}  // namespace windows
