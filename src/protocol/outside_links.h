#pragma once

#include <string_view>

namespace protocol {

// Whether an outside address may be handed to the desktop's default program: only web pages,
// mail and the suite's own invite links, never file:, javascript: or a custom handler's scheme.
bool may_open_outside(std::string_view url);

}  // namespace protocol
