#pragma once

#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "account/account.h"

namespace account {

// Device-code sign-in: the five account commands and the poll thread. Each command answers the
// status as JSON text, or an error text.

inline constexpr std::string_view kCodePath = "/api/v1/device/code";
inline constexpr std::string_view kTokenPath = "/api/v1/device/token";

inline constexpr std::string_view kNoCodeMessage =
    "The website did not give a code. Try again in a minute.";
inline constexpr std::string_view kExpiredMessage =
    "The code ran out before it was approved. Ask for a new one.";
inline constexpr std::string_view kDeniedMessage = "The sign-in was turned down on the website.";
inline constexpr std::string_view kFailedMessage = "The sign-in did not work. Try again.";
inline constexpr std::string_view kNoTokenMessage = "The website's answer had no token.";
inline constexpr std::string_view kNoCodeWaiting = "no code is waiting";

inline constexpr std::uint64_t kDefaultLifetime = 600;
inline constexpr std::uint64_t kDefaultInterval = 5;
inline constexpr std::uint64_t kSlowDownStep = 5;

// What one answer to the token request means for the poll loop.
struct PollAgain {
  std::uint64_t interval;
  bool operator==(const PollAgain&) const = default;
};
struct PollApproved {
  nlohmann::json data;  // the answer's "data"
};
struct PollEnded {
  std::string reason;
  std::string message;
  bool operator==(const PollEnded&) const = default;
};
using PollVerdict = std::variant<PollAgain, PollApproved, PollEnded>;

PollVerdict judge_token_answer(int status, const nlohmann::json& body, std::uint64_t interval);

std::expected<std::string, std::string> sign_in(Account& account);
std::string cancel(Account& account);
std::string sign_out(Account& account);
std::string status(Account& account);
std::expected<void, std::string> open_device(Account& account);

// The body of one poll thread. Ends silently at its first check after a newer attempt started,
// and at once when `stop` comes while it waits.
void poll_device_sign_in(Account& account, std::uint64_t attempt, std::string device_code,
                         std::uint64_t interval, std::uint64_t lifetime, std::stop_token stop);

// The text of the message that tells why signing out did not reach the site.
std::string offline_sign_out_message(const Account& account);

}  // namespace account
