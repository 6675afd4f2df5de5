#include "account/account.h"

namespace account {

Account::Account(std::string service, std::string display_name, bool enabled)
    : base_url_(kSiteBaseUrl),
      service_(std::move(service)),
      display_name_(std::move(display_name)),
      enabled_(enabled),
      state_(enabled ? "unknown" : "off") {}

std::string Account::state() const {
  std::lock_guard lock(status_mutex_);
  return state_;
}

std::unique_ptr<Account> make_account(const std::string& app_id, const std::string& display_name,
                                      bool enabled) {
  return std::make_unique<Account>(app_id, display_name, enabled);
}

}  // namespace account
