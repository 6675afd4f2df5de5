#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace util {

// The script that calls a page's hook with one JSON argument when the page has defined it:
// "window.<hook>&&window.<hook>(<argument>)". Its result is never looked at.
std::string page_hook_script(std::string_view hook, const nlohmann::json& argument);

// Calls a hook of the hub page ("main") with one argument; nothing happens without a hub. Safe
// from any thread: the call is carried to the event-loop thread.
using HubHook = std::function<void(std::string_view hook, const nlohmann::json& argument)>;

}  // namespace util
