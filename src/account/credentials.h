#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace account {

// The site's user tokens begin with this; anything else in the store is not a token.
inline constexpr std::string_view kUserTokenPrefix = "qmu_";

bool is_user_token(std::string_view secret);

// Why a secret could not be stored: no store to talk to, or the store refused it.
struct StoreFailure {
  bool no_store = false;
  std::string text;
};

// The desktop's credential store, one entry per (service, user). Calls block: they are made from
// command tasks and the sign-in thread, never from the event-loop thread.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The secret, none when there is no entry; an error text when the store cannot answer.
  virtual std::expected<std::optional<std::string>, std::string> read(std::string_view service,
                                                                      std::string_view user) = 0;
  virtual std::expected<void, StoreFailure> store(std::string_view service, std::string_view user,
                                                  std::string_view secret) = 0;
  // Removing an entry that is not there is no failure.
  virtual std::expected<void, std::string> remove(std::string_view service,
                                                  std::string_view user) = 0;
};

}  // namespace account
