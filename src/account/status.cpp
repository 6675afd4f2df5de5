#include "account/status.h"

namespace account {
namespace {

using nlohmann::json;

// Site texts are already valid UTF-8 (the JSON reader checks), but a bad byte must never stop a
// push.
std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

template <typename T>
std::string or_null(const std::optional<T>& value) {
  return value ? dump(json(*value)) : "null";
}

}  // namespace

AccountStatus status_of(std::string_view state) {
  return AccountStatus{.state = std::string(state)};
}

AccountStatus signed_out_status(std::string_view reason, std::string_view message) {
  AccountStatus status = status_of(kStateSignedOut);
  status.reason = std::string(reason);
  status.message = std::string(message);
  return status;
}

std::string account_status_json(const AccountStatus& status) {
  // The member order is part of what pages receive, so the object is written by hand.
  std::string out = "{\"state\":" + dump(json(status.state));
  out += ",\"user\":" + (status.user ? dump(*status.user) : std::string("null"));
  out += ",\"code\":" + or_null(status.code);
  out += ",\"verificationUri\":" + or_null(status.verification_uri);
  out += ",\"expiresAt\":" + or_null(status.expires_at);
  out += ",\"reason\":" + or_null(status.reason);
  out += ",\"message\":" + or_null(status.message);
  out += "}";
  return out;
}

std::string account_status_script(const AccountStatus& status) {
  return "window.__qmDesktopAccount&&window.__qmDesktopAccount(" + account_status_json(status) +
         ")";
}

}  // namespace account
