#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace account {

// The states a page is shown.
inline constexpr std::string_view kStateUnknown = "unknown";
inline constexpr std::string_view kStateOff = "off";
inline constexpr std::string_view kStateSignedOut = "signed_out";
inline constexpr std::string_view kStateWaiting = "waiting";
inline constexpr std::string_view kStateSignedIn = "signed_in";

// What pages are shown of the sign-in. A plain value: copied whenever it is read, replaced whole.
struct AccountStatus {
  std::string state;
  std::optional<nlohmann::json> user;  // {"email", "name"} as the site gave them
  std::optional<std::string> code;
  std::optional<std::string> verification_uri;
  std::optional<std::uint64_t> expires_at;  // wall-clock seconds since the Unix epoch
  std::optional<std::string> reason;
  std::optional<std::string> message;

  bool operator==(const AccountStatus&) const = default;
};

AccountStatus status_of(std::string_view state);
AccountStatus signed_out_status(std::string_view reason, std::string_view message);

// One compact object with all seven keys in their fixed order; an absent value is null.
std::string account_status_json(const AccountStatus& status);

// The script that hands a status to a page's account hook.
std::string account_status_script(const AccountStatus& status);

}  // namespace account
