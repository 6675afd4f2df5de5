#pragma once

#include <functional>
#include <string>

namespace platform {

// Hands an address to the desktop's default program. Addresses of schemes that must not leave the
// shell are dropped. Fire and forget: a failure is not reported.
using SystemOpener = std::function<void(const std::string& url)>;

SystemOpener desktop_opener();

}  // namespace platform
