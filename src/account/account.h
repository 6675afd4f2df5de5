#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "account/credentials.h"
#include "account/status.h"
#include "net/http_client.h"
#include "util/thread_set.h"

namespace account {

inline constexpr std::string_view kSiteBaseUrl = QM_SITE_BASE_URL;
inline constexpr std::string_view kOffNoSignIn = "off: this build has no sign-in";

// Sends one request to the site (the real one is net::perform).
using HttpFn = std::function<std::expected<net::HttpAnswer, std::string>(const net::HttpRequest&,
                                                                         const net::HttpLimits&)>;

struct Clock {
  std::function<std::uint64_t()> unix_seconds;  // 0 before the epoch
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  // False when `stop` came before the time was up.
  std::function<bool(std::chrono::seconds, std::stop_token stop)> sleep;
};

Clock system_clock();

// What the account reaches outside itself. Setup takes the real ones; tests put fakes here (a
// store in memory, a scripted site, a clock that sleeps by moving forward).
struct Services {
  std::shared_ptr<CredentialStore> store;
  HttpFn http;
  Clock clock;
  // Opens an address in the person's browser; an error text when that fails.
  std::function<std::expected<void, std::string>(const std::string& url)> open_url;
  // Hands a status script to the pages of the shell's own windows; safe from any thread.
  std::function<void(const std::string& script)> push_script;
  // Starts a sign-in poll (tests run the polls themselves). Unset, the account runs each on a
  // thread of its own, which the account's end stops and waits for.
  std::function<void(std::function<void(std::stop_token)>)> start_thread;
};

// The real services, without a browser or pages until the window side supplies them.
Services system_services();

// The sign-in state shared by the account commands, the cloud proxy and the sign-in poll threads,
// which end with it.
// The status and the attempt counter have a lock each; neither is held across a request, a store
// call or a push.
class Account {
 public:
  Account(std::string base_url, std::string service, std::string display_name,
          std::string client_name, bool enabled, Services services);

  const std::string& base_url() const { return base_url_; }
  // The site's host name: the base URL without its scheme; the user of the store entry.
  const std::string& site_host() const { return site_host_; }
  const std::string& service() const { return service_; }
  const std::string& display_name() const { return display_name_; }
  const std::string& client_name() const { return client_name_; }
  bool enabled() const { return enabled_; }
  const Services& services() const { return services_; }

  // Set by the window side at setup, before any command runs.
  void set_page_side(std::function<std::expected<void, std::string>(const std::string&)> open_url,
                     std::function<void(const std::string&)> push_script);

  std::string state() const;
  AccountStatus status_snapshot() const;
  // Replaces the status without telling pages (the first look at an unknown status).
  void store_status(AccountStatus status);
  // Replaces the status, then tells every page of the shell's own windows.
  void push_status(AccountStatus status);
  void set_signed_out(std::string_view reason, std::string_view message);

  std::uint64_t next_sign_in_attempt();
  bool is_current_attempt(std::uint64_t attempt) const;

  // The stored token; none for a missing entry, a store failure or a value that is no token.
  std::optional<std::string> read_token() const;
  // Failures, "no entry" included, are ignored.
  void delete_token() const;
  // Deletes the stored token only while it is still `sent`, and tells whether it did: a revocation
  // answered for an old token must not remove a newer sign-in.
  bool delete_token_if(std::string_view sent) const;
  std::expected<void, StoreFailure> store_token(std::string_view token) const;

  // Runs a sign-in poll through the services' starter, or on a thread of the account's own.
  void start_poll(std::function<void(std::stop_token)> poll);

 private:
  std::string base_url_;
  std::string site_host_;
  std::string service_;
  std::string display_name_;
  std::string client_name_;
  bool enabled_;
  Services services_;
  mutable std::mutex status_mutex_;
  AccountStatus status_;
  mutable std::mutex attempt_mutex_;
  std::uint64_t attempt_ = 0;
  // Last, so the polls have ended before anything they use goes.
  util::ThreadSet polls_;
};

// The account of this build: the site of the build settings, this computer's name, the real
// services.
std::unique_ptr<Account> make_account(const std::string& app_id, const std::string& display_name,
                                      bool enabled);

}  // namespace account
