/*
 * Holds the state behind signing in to the site: the current status, the number of the latest
 * sign-in attempt, and the token, which stays in the credential store under the service name and
 * site host. A pushed status is turned into a script, saved, then handed to the pages. A sign-in
 * takes a number first, so a poll can later ask whether a newer attempt has replaced it.
 * `set_page_side` writes `services_` without a lock and therefore has to run before other threads
 * use the account.
 */
#include "account/account.h"

#include <sodium.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "account/client_name.h"
#include "account/secret_store.h"

namespace account {
namespace {

std::string host_of(std::string_view base_url) {
  const auto scheme_end = base_url.find("://");
  return std::string(scheme_end == std::string_view::npos ? base_url
                                                          : base_url.substr(scheme_end + 3));
}

// The lengths must match first, because `sodium_memcmp` reads `a.size()` bytes from both sides.
bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The site of this build. Test builds may point it at a loopback site instead; release builds
// never look at the environment for it.
std::string site_base_url() {
#ifdef QM_TEST_BUILD
  // A variable that is set but empty counts as unset.
  if (const char* test = std::getenv("QM_TEST_SITE_BASE_URL"); test && *test) return test;
#endif
  return std::string(kSiteBaseUrl);
}

}  // namespace

// Looks at the prefix only: this tells the kind of secret, not whether the site still accepts it.
bool is_user_token(std::string_view secret) {
  return secret.size() >= kUserTokenPrefix.size() && secret.starts_with(kUserTokenPrefix);
}

Clock system_clock() {
  return {
      .unix_seconds =
          [] {
            const auto since = std::chrono::system_clock::now().time_since_epoch();
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
            // A clock set before 1970 gives a negative count, which the cast would turn into a
            // huge time.
            return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
          },
      .monotonic = [] { return std::chrono::steady_clock::now(); },
      .sleep =
          [](std::chrono::seconds s, std::stop_token stop) {
            std::mutex mutex;
            std::condition_variable_any woken;
            std::unique_lock lock(mutex);
            // Nothing notifies this condition and its predicate stays false, so a spurious wake-up
            // goes back to waiting. Only the elapsed time or a stop request ends the wait.
            woken.wait_for(lock, stop, s, [] { return false; });
            return !stop.stop_requested();
          },
  };
}

// The placeholders keep `push_status` usable before `set_page_side` runs, while opening an address
// reports an error.
Services system_services() {
  return {
      .store = make_secret_store(),
      .http = net::perform,
      .clock = system_clock(),
      .open_url = [](const std::string&) -> std::expected<void, std::string> {
        return std::unexpected("no browser to open");
      },
      .push_script = [](const std::string&) {},
  };
}

// `site_host_` is computed from the member `base_url_`, since the parameter has already been moved
// from. This relies on `base_url_` being declared before it.
Account::Account(std::string base_url, std::string service, std::string display_name,
                 std::string client_name, bool enabled, Services services)
    : base_url_(std::move(base_url)),
      site_host_(host_of(base_url_)),
      service_(std::move(service)),
      display_name_(std::move(display_name)),
      client_name_(std::move(client_name)),
      enabled_(enabled),
      services_(std::move(services)),
      status_(status_of(enabled ? kStateUnknown : kStateOff)) {}

void Account::set_page_side(
    std::function<std::expected<void, std::string>(const std::string&)> open_url,
    std::function<void(const std::string&)> push_script) {
  services_.open_url = std::move(open_url);
  services_.push_script = std::move(push_script);
}

std::string Account::state() const {
  std::lock_guard lock(status_mutex_);
  return status_.state;
}

AccountStatus Account::status_snapshot() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

void Account::store_status(AccountStatus status) {
  std::lock_guard lock(status_mutex_);
  status_ = std::move(status);
}

void Account::push_status(AccountStatus status) {
  // Built before the status is moved away. The push below runs after the lock is released, so a
  // callback may read the status again.
  const std::string script = account_status_script(status);
  store_status(std::move(status));
  if (services_.push_script) services_.push_script(script);
}

void Account::set_signed_out(std::string_view reason, std::string_view message) {
  push_status(signed_out_status(reason, message));
}

std::uint64_t Account::next_sign_in_attempt() {
  std::lock_guard lock(attempt_mutex_);
  // The first attempt is number 1, and taking a number makes every earlier one stale.
  return ++attempt_;
}

bool Account::is_current_attempt(std::uint64_t attempt) const {
  std::lock_guard lock(attempt_mutex_);
  return attempt_ == attempt;
}

std::optional<std::string> Account::read_token() const {
  auto secret = services_.store->read(service_, site_host_);
  // Covers, in order, a failed read, a missing entry and a value of another kind.
  if (!secret || !*secret || !is_user_token(**secret)) return std::nullopt;
  return std::move(**secret);
}

void Account::delete_token() const {
  (void)services_.store->remove(service_, site_host_);
}

bool Account::delete_token_if(std::string_view sent) const {
  auto stored = read_token();
  if (!stored) return false;
  const bool same = same_secret(*stored, sent);
  // Wiped only after the comparison, whose result is already in `same`.
  sodium_memzero(stored->data(), stored->size());
  if (same) delete_token();
  return same;
}

std::expected<void, StoreFailure> Account::store_token(std::string_view token) const {
  return services_.store->store(service_, site_host_, token);
}

// Only polls started through `polls_` are stopped and awaited by the account's end.
void Account::start_poll(std::function<void(std::stop_token)> poll) {
  if (services_.start_thread)
    services_.start_thread(std::move(poll));
  else
    polls_.start(std::move(poll));
}

// `app_id` becomes the service name of the store entry, so changing it leaves an existing token
// unfound.
std::unique_ptr<Account> make_account(const std::string& app_id, const std::string& display_name,
                                      bool enabled) {
  return std::make_unique<Account>(site_base_url(), app_id, display_name,
                                   client_name(display_name, host_name(system_host_name_sources())),
                                   enabled, system_services());
}

}  // namespace account
