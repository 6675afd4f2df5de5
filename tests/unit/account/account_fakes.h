/*
 * Runs an account entirely in memory, with no real waiting, network or threads. The rig builds the
 * account from callbacks that write into its own members, so a test seeds the store, sets the
 * site's answer, makes the account, and afterwards reads what was sent, pushed or opened. Those
 * callbacks hold the rig's address, so it must stay in place and outlive every account it made.
 * The site's answer must be set before the first request, since calling an empty std::function
 * throws.
 */
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "account/account.h"

// Stand-ins for what the account reaches outside itself: a credential store in memory, a clock
// that sleeps by moving forward, a site that answers from a script.
namespace account_fakes {

class MemoryStore final : public account::CredentialStore {
 public:
  // There are three outcomes: an error when the store is unreachable, an empty optional when it
  // works but has no entry, and otherwise the secret.
  std::expected<std::optional<std::string>, std::string> read(std::string_view service,
                                                              std::string_view user) override {
    std::lock_guard lock(mutex);
    if (unreachable) return std::unexpected("no store");
    const auto it = entries.find({std::string(service), std::string(user)});
    if (it == entries.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  std::expected<void, account::StoreFailure> store(std::string_view service, std::string_view user,
                                                   std::string_view secret) override {
    std::lock_guard lock(mutex);
    // Unreachable is looked at before refuse, so with both set the caller gets the "no store"
    // failure. The flag in the failure tells the two apart.
    if (unreachable) return std::unexpected(account::StoreFailure{true, "no store"});
    if (refuse) return std::unexpected(account::StoreFailure{false, "locked"});
    entries[{std::string(service), std::string(user)}] = std::string(secret);
    return {};
  }
  // Removal heeds neither failure flag and also succeeds when there is no such entry.
  std::expected<void, std::string> remove(std::string_view service,
                                          std::string_view user) override {
    std::lock_guard lock(mutex);
    entries.erase({std::string(service), std::string(user)});
    return {};
  }

  // Held only inside the methods above. Code that touches the entries or flags directly must lock
  // it itself if another thread may be using the store.
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, std::string> entries;
  bool unreachable = false;
  bool refuse = false;
};

struct FakeClock {
  // Both clocks derive from this one value, so they move together: it starts at zero, where the
  // unix time is 1700000000, and a sleep of 5 seconds makes that 1700000005.
  std::chrono::steady_clock::time_point now{};
  std::uint64_t unix_start = 1'700'000'000;
  std::vector<std::uint64_t> sleeps;  // seconds, in order

  account::Clock clock() {
    return {
        .unix_seconds =
            [this] {
              return unix_start +
                     static_cast<std::uint64_t>(
                         std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch())
                             .count());
            },
        .monotonic = [this] { return now; },
        .sleep =
            [this](std::chrono::seconds s, std::stop_token) {
              sleeps.push_back(static_cast<std::uint64_t>(s.count()));
              now += s;
              // The hook runs after the time has moved, so it sees the moment of waking. The stop
              // token is ignored and the sleep reports true even if a stop was requested.
              if (on_sleep) on_sleep();
              return true;
            },
    };
  }
  std::function<void()> on_sleep;
};

// A site that answers each request from `answer`, and keeps what it was sent.
struct ScriptedSite {
  std::function<std::expected<net::HttpAnswer, std::string>(const net::HttpRequest&)> answer;
  std::vector<net::HttpRequest> sent;
  std::mutex mutex;

  account::HttpFn http() {
    return [this](const net::HttpRequest& request, const net::HttpLimits&) {
      {
        // The lock covers only the recording and is released before the answer runs, so an answer
        // may look at the sent requests under the same mutex without deadlock.
        std::lock_guard lock(mutex);
        sent.push_back(request);
      }
      return answer(request);
    };
  }
};

// The body is not checked, so a test can pass text that is no JSON under a JSON content type.
inline net::HttpAnswer json_answer(int status, std::string body) {
  net::HttpAnswer a;
  a.status = status;
  a.headers = {{"content-type", "application/json"}};
  a.body = std::move(body);
  return a;
}

// Everything an account test looks at, with the pages' pushes and the browser's opens recorded.
struct Rig {
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  FakeClock clock;
  ScriptedSite site;
  std::vector<std::string> pushes;
  std::vector<std::string> opened;
  std::vector<std::function<void()>> threads;  // poll threads, run by the test

  // Accounts made by the same rig share its store, clock and records, so a second one sees the
  // token the first one left.
  std::unique_ptr<account::Account> make(std::string base = "https://site.test",
                                         bool enabled = true) {
    account::Services services{
        .store = store,
        .http = site.http(),
        .clock = clock.clock(),
        .open_url = [this](const std::string& url) -> std::expected<void, std::string> {
          opened.push_back(url);
          return {};
        },
        .push_script = [this](const std::string& script) { pushes.push_back(script); },
        .start_thread =
            [this](std::function<void(std::stop_token)> body) {
              // Nothing starts here: the body waits until the test calls it, on the test's own
              // thread. Its default stop token never reports a stop, so the body has to end by
              // itself.
              threads.push_back([body = std::move(body)] { body({}); });
            },
    };
    return std::make_unique<account::Account>(std::move(base), "com.test.app", "Test App",
                                              "Test App (box)", enabled, std::move(services));
  }

  // An unreachable store and a missing entry both come back as empty. The user part of the key is
  // the host of the default base URL, without its scheme.
  std::optional<std::string> stored() {
    auto value = store->read("com.test.app", "site.test");
    return value ? *value : std::nullopt;
  }
};

}  // namespace account_fakes
