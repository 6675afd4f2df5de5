#pragma once

#include <expected>
#include <string>

#include "account/account.h"

namespace platform {
class App;
}

namespace account {

// Gives the account its browser and its pages: status pushes go to the shell's own windows
// ("main", "app-*", "account") while they show one of the shell's pages, never to a pop-up that
// may show an outside site.
void attach_page_side(platform::App& app, Account& account);

// Opens the sign-in window "account", or brings it to the front; on the event-loop thread.
std::expected<void, std::string> show_account_window(platform::App& app);

}  // namespace account
