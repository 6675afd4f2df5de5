#include "platform/opener.h"

#include <gio/gio.h>

namespace platform {

SystemOpener desktop_opener(std::function<bool(std::string_view url)> may_open) {
  return [may_open = std::move(may_open)](const std::string& url) {
    if (!may_open || !may_open(url)) return;
    g_app_info_launch_default_for_uri_async(url.c_str(), nullptr, nullptr, nullptr, nullptr);
  };
}

}  // namespace platform
