#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace account {

inline constexpr std::string_view kSiteBaseUrl = QM_SITE_BASE_URL;

// The sign-in state shared by the account commands. Sign-in itself starts on the first command
// that needs it; at start-up only the fixed parts are known.
class Account {
 public:
  Account(std::string service, std::string display_name, bool enabled);

  const std::string& base_url() const { return base_url_; }
  const std::string& service() const { return service_; }
  const std::string& display_name() const { return display_name_; }
  bool enabled() const { return enabled_; }
  std::string state() const;

 private:
  std::string base_url_;
  std::string service_;
  std::string display_name_;
  bool enabled_;
  mutable std::mutex status_mutex_;
  std::string state_;
};

std::unique_ptr<Account> make_account(const std::string& app_id, const std::string& display_name,
                                      bool enabled);

}  // namespace account
