/*
 * Signs the desktop in with a device code: sign_in gets a code from the site, pushes a waiting
 * status and starts a poll thread, which asks for the token until the site approves, refuses or
 * the time runs out. An approved token must reach the credential store before the account counts
 * as signed in. Starting, cancelling and signing out each take a new attempt number, and a poll
 * holding an older number ends without pushing a status. The remaining commands work from the
 * status snapshot and the stored token.
 */
#include "account/sign_in.h"

#include <sodium.h>

#include <algorithm>

#include "account/site.h"

namespace account {
namespace {

using nlohmann::json;

// Returns a reference into `object`, or to a shared null, so `object` must outlive the result. A
// null result can be passed in again, which lets lookups be chained without checks.
const json& member(const json& object, const char* key) {
  static const json kNull;
  if (!object.is_object()) return kNull;
  const auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

std::optional<std::string> text_member(const json& object, const char* key) {
  const json& value = member(object, key);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

// A negative number, a fraction or a numeric string gives none, so callers fall back to their
// defaults.
std::optional<std::uint64_t> count_member(const json& object, const char* key) {
  const json& value = member(object, key);
  if (!value.is_number_unsigned()) return std::nullopt;
  return value.get<std::uint64_t>();
}

// UINT64_MAX - b cannot wrap, unlike a + b. With b = 5, any a above UINT64_MAX - 5 gives
// UINT64_MAX.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// The browser is sent only to the site's own pages: the base URL followed by a path or a query.
// A plain prefix test would also accept "https://site.example.evil.test".
bool on_site(const Account& account, std::string_view url) {
  // The size test comes first because it makes the index below valid; the bare base URL is
  // therefore refused.
  const std::string& base = account.base_url();
  return url.size() > base.size() && url.starts_with(base) &&
         (url[base.size()] == '/' || url[base.size()] == '?');
}

// sodium_memzero is not optimised away as a plain memset before destruction could be. Only this
// copy of the text is cleared.
struct Wiped {
  std::string text;
  ~Wiped() { sodium_memzero(text.data(), text.size()); }
};

void finish_approval(Account& account, const json& data) {
  const auto token_text = text_member(data, "access_token");
  if (!token_text) {
    account.set_signed_out("error", kNoTokenMessage);
    return;
  }
  const Wiped token{*token_text};
  const auto stored = account.store_token(token.text);
  if (!stored) {
    const std::string detail = stored.error().no_store ? std::string("no credential store")
                                                       : "credential store: " + stored.error().text;
    // The site keeps a sign-in the shell cannot use otherwise.
    (void)site_logout(account, token.text);
    account.set_signed_out(
        "keystore", "This computer's credential store refused the sign-in (" + detail + ").");
    return;
  }
  AccountStatus signed_in = status_of(kStateSignedIn);
  // A failed fetch does not undo the sign-in: the token is stored, the user stays empty, and
  // status() asks again.
  if (auto user = fetch_me(account, token.text)) signed_in.user = std::move(*user);
  account.push_status(std::move(signed_in));
}

}  // namespace

// Status 200 decides first, then the body's code, and 429 only when no known code was given.
// Anything unrecognised ends the attempt, with the site's message if it has one.
PollVerdict judge_token_answer(int status, const json& body, std::uint64_t interval) {
  if (status == 200) return PollApproved{member(body, "data")};
  const auto code = text_member(body, "code");
  if (code == "authorization_pending") return PollAgain{interval};
  if (code == "slow_down") {
    const std::uint64_t asked =
        count_member(body, "interval").value_or(saturating_add(interval, kSlowDownStep));
    // The wait grows by at least a second each time. From 5 seconds: no "interval" gives 10, an
    // asked 3 gives 6, an asked 30 gives 30.
    return PollAgain{std::max(asked, saturating_add(interval, 1))};
  }
  if (code == "access_denied") return PollEnded{"denied", std::string(kDeniedMessage)};
  if (code == "expired_token") return PollEnded{"expired", std::string(kExpiredMessage)};
  if (status == 429) return PollAgain{saturating_add(interval, kSlowDownStep)};
  return PollEnded{"error", text_member(body, "message").value_or(std::string(kFailedMessage))};
}

void poll_device_sign_in(Account& account, std::uint64_t attempt, std::string device_code,
                         std::uint64_t interval, std::uint64_t lifetime, std::stop_token stop) {
  const Wiped code{std::move(device_code)};
  const Clock& clock = account.services().clock;
  // The cap of 2^32 seconds keeps a huge lifetime from overflowing the clock arithmetic: as
  // nanoseconds it is about 4.3e18, which still fits in 64 signed bits.
  const auto deadline = clock.monotonic() + std::chrono::seconds(std::min<std::uint64_t>(
                                                lifetime, std::uint64_t{1} << 32));
  for (;;) {
    if (interval > 0 && !clock.sleep(std::chrono::seconds(interval), stop)) return;
    // Returns without a status, since whatever replaced this attempt sets its own.
    if (stop.stop_requested() || !account.is_current_attempt(attempt)) return;
    if (clock.monotonic() > deadline) {
      account.set_signed_out("expired", kExpiredMessage);
      return;
    }
    const auto answer = post_json(account, kTokenPath, json{{"device_code", code.text}});
    // A network failure is not final: the same interval is waited again until the deadline passes.
    if (!answer) continue;
    const json body = read_http_answer(*answer);
    // The request blocks, so a cancel or a new sign-in may have come meanwhile; without this
    // second check a stale approval would still store its token.
    if (!account.is_current_attempt(attempt)) return;
    const PollVerdict verdict = judge_token_answer(answer->status, body, interval);
    if (const auto* again = std::get_if<PollAgain>(&verdict)) {
      interval = again->interval;
    } else if (const auto* ended = std::get_if<PollEnded>(&verdict)) {
      account.set_signed_out(ended->reason, ended->message);
      return;
    } else {
      finish_approval(account, std::get<PollApproved>(verdict).data);
      return;
    }
  }
}

std::expected<std::string, std::string> sign_in(Account& account) {
  if (!account.enabled()) return std::unexpected(std::string(kOffNoSignIn));
  // Taken before the request, so an earlier poll is already out of date while this one waits for
  // its code.
  const std::uint64_t attempt = account.next_sign_in_attempt();
  const auto answer = post_json(
      account, kCodePath, json{{"client_name", account.client_name()}, {"platform", "linux"}});
  if (!answer) return std::unexpected("network: " + answer.error());
  const json body = read_http_answer(*answer);
  const json& data = member(body, "data");
  auto device_code = text_member(data, "device_code");
  if (answer->status != 200 || !device_code) {
    const std::string message = text_member(body, "message").value_or(std::string(kNoCodeMessage));
    account.set_signed_out(answer->status == 429 ? "throttled" : "error", message);
    return std::unexpected(message);
  }
  const std::uint64_t lifetime = count_member(data, "expires_in").value_or(kDefaultLifetime);
  // At least 1, because the poll loop skips its sleep for 0 and would send requests without pause.
  const std::uint64_t interval =
      std::max<std::uint64_t>(count_member(data, "interval").value_or(kDefaultInterval), 1);

  AccountStatus waiting = status_of(kStateWaiting);
  waiting.code = text_member(data, "user_code");
  waiting.verification_uri = text_member(data, "verification_uri");
  // Wall-clock time for display; the poll thread measures its own deadline on the monotonic clock.
  waiting.expires_at = saturating_add(account.services().clock.unix_seconds(), lifetime);
  const std::string answer_json = account_status_json(waiting);
  account.push_status(std::move(waiting));

  // Opening the browser is a convenience and its failure is ignored: the code is already shown,
  // and open_device can open the page later.
  if (const auto complete = text_member(data, "verification_uri_complete");
      complete && on_site(account, *complete))
    (void)account.services().open_url(*complete);

  // Started last, so that a quick verdict cannot be overwritten by the waiting status. The thread
  // refers to `account`, which must outlive it.
  account.start_poll([&account, attempt, code = std::move(*device_code), interval,
                      lifetime](std::stop_token stop) mutable {
    poll_device_sign_in(account, attempt, std::move(code), interval, lifetime, std::move(stop));
  });
  return answer_json;
}

std::string cancel(Account& account) {
  if (!account.enabled()) return account_status_json(account.status_snapshot());
  account.next_sign_in_attempt();
  // The store decides the state: cancelling a second sign-in leaves an earlier token in place, and
  // the account is then still signed in.
  AccountStatus now = status_of(account.read_token() ? kStateSignedIn : kStateSignedOut);
  std::string answer = account_status_json(now);
  account.push_status(std::move(now));
  return answer;
}

std::string offline_sign_out_message(const Account& account) {
  return "Signed out on this computer. The website could not be reached: the sign-in is also "
         "listed on " +
         account.site_host() + "/account/security, where you can remove it.";
}

std::string sign_out(Account& account) {
  if (!account.enabled()) return account_status_json(account.status_snapshot());
  account.next_sign_in_attempt();
  // Starts true so that having no token to revoke is not reported as an offline sign-out.
  bool told = true;
  if (auto token = account.read_token()) {
    const Wiped wiped{std::move(*token)};
    // The site is told before the token is deleted, since the request needs it; the deletion
    // follows whatever the site answers.
    told = site_logout(account, wiped.text);
  }
  account.delete_token();
  AccountStatus out = status_of(kStateSignedOut);
  if (!told) {
    out.reason = "offline_signout";
    out.message = offline_sign_out_message(account);
  }
  std::string answer = account_status_json(out);
  account.push_status(std::move(out));
  return answer;
}

std::string status(Account& account) {
  AccountStatus snapshot = account.status_snapshot();
  // The first call settles the unknown state from the store and records it without a push.
  if (snapshot.state == kStateUnknown) {
    snapshot.state = account.read_token() ? kStateSignedIn : kStateSignedOut;
    account.store_status(snapshot);
  }
  if (snapshot.state == kStateSignedIn && !snapshot.user) {
    if (auto token = account.read_token()) {
      const Wiped wiped{std::move(*token)};
      if (auto user = fetch_me(account, wiped.text)) {
        snapshot.user = std::move(*user);
        account.push_status(snapshot);
      }
    }
  }
  return account_status_json(snapshot);
}

std::expected<void, std::string> open_device(Account& account) {
  if (!account.enabled()) return std::unexpected(std::string(kOffNoSignIn));
  const AccountStatus snapshot = account.status_snapshot();
  if (snapshot.state != kStateWaiting || !snapshot.code)
    return std::unexpected(std::string(kNoCodeWaiting));
  std::string kept;
  // Keeps ASCII letters, digits and hyphens, so the code cannot add to the query: "AB12-CD34&x=1"
  // becomes "AB12-CD34x1".
  for (char c : *snapshot.code)
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')
      kept.push_back(c);
  return account.services().open_url(account.base_url() + "/device?code=" + kept);
}

}  // namespace account
