#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace platform {

// Hands an address to the desktop's default program. Fire and forget: a failure is not reported.
using SystemOpener = std::function<void(const std::string& url)>;

// The desktop's opener; addresses the app's `may_open` refuses (schemes that must not leave the
// shell) are dropped.
SystemOpener desktop_opener(std::function<bool(std::string_view url)> may_open);

}  // namespace platform
