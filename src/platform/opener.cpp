#include "platform/opener.h"

#include <gio/gio.h>

#include "protocol/outside_links.h"

namespace platform {

SystemOpener desktop_opener() {
  return [](const std::string& url) {
    if (!protocol::may_open_outside(url)) return;
    g_app_info_launch_default_for_uri_async(url.c_str(), nullptr, nullptr, nullptr, nullptr);
  };
}

}  // namespace platform
