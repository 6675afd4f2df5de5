#include "util/page_hook.h"

namespace util {

std::string page_hook_script(std::string_view hook, const nlohmann::json& argument) {
  const std::string name = "window." + std::string(hook);
  // Compact; text that is not UTF-8 cannot reach here (paths are made text first), but a bad byte
  // must never stop the shell.
  const std::string json = argument.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return name + "&&" + name + "(" + json + ")";
}

}  // namespace util
