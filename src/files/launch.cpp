/*
 * Grants each launch path, then gives the queue a text copy, which either waits there or goes
 * straight to the hook.
 */
#include "files/launch.h"

#include "files/grants.h"
#include "util/utf8.h"

namespace files {

void deliver_launch_files(Launch& launch, Grants& grants, const std::vector<std::string>& paths,
                          const util::HubHook& hub_hook) {
  if (paths.empty()) return;
  // Grants use the original bytes, since the lossy conversion below may alter them.
  for (const auto& path : paths) grants.grant_picked_path(path);
  std::vector<std::string> texts;
  texts.reserve(paths.size());
  for (const auto& path : paths) texts.push_back(util::utf8_lossy(path));
  if (auto now = launch.items.queue_unless_ready(std::move(texts)))
    hub_hook(kOpenHook, nlohmann::json(*now));
}

}  // namespace files
