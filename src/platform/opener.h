#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace platform {

using OpenResult = std::expected<void, std::string>;
// Told once, on the event loop, whether the desktop took the address; its error text if not.
using OpenDone = std::function<void(OpenResult)>;

// Hands an address to the desktop's default program without waiting for it. `done` may be empty
// when nobody needs the outcome.
using SystemOpener = std::function<void(const std::string& url, OpenDone done)>;

// The desktop's opener; addresses the app's `may_open` refuses (schemes that must not leave the
// shell) are not opened and reported as such.
SystemOpener desktop_opener(std::function<bool(std::string_view url)> may_open);

}  // namespace platform
