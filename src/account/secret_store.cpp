/*
 * Reads, writes and removes secrets through libsecret's blocking calls, finding an entry by its
 * service and user attributes. Each operation first refuses the event-loop thread, then makes
 * null-terminated copies of its arguments, makes the call and takes ownership of any GError before
 * looking at the result. The store object keeps no state between calls.
 */
#include "account/secret_store.h"

#include <libsecret/secret.h>

#include <memory>
#include <string>

#include <sodium.h>

#include "util/utf8.h"

namespace account {
namespace {

// Fixed for good: entries written by one version must be found by every later one.
const SecretSchema kSchema = {
    "com.quillmar.desktop.Credential",
    SECRET_SCHEMA_NONE,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
};

// libsecret hands its GError over to the caller; unique_ptr skips the deleter when the pointer is
// null, so success needs no special case.
struct ErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorDeleter>;

struct PasswordDeleter {
  void operator()(gchar* p) const { secret_password_free(p); }  // wipes before freeing
};
using PasswordPtr = std::unique_ptr<gchar, PasswordDeleter>;

// The sync calls run a private main loop of their own; on the event-loop thread they would stall
// every window, so they are refused there outright.
bool on_event_loop_thread() {
  // The thread running the default context owns it, so this is true inside that loop's callbacks
  // and false on a pool or poll thread.
  return g_main_context_is_owner(g_main_context_default());
}
constexpr const char* kOnEventLoop = "the credential store is not used from the event-loop thread";

// Failures that mean there is no store to talk to at all (no session bus, no Secret Service).
bool means_no_store(const GError* error) {
  // Every I/O error counts, whatever its code, while D-Bus errors count only for the codes listed
  // below.
  if (error->domain == G_IO_ERROR) return true;
  if (error->domain == G_DBUS_ERROR)
    return error->code == G_DBUS_ERROR_SERVICE_UNKNOWN ||
           error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
           error->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND ||
           error->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED || error->code == G_DBUS_ERROR_NO_SERVER ||
           error->code == G_DBUS_ERROR_FILE_NOT_FOUND;
  // Other domains, such as libsecret's own errors, count as a refusal, so their text reaches the
  // user.
  return false;
}

class SecretStore final : public CredentialStore {
 public:
  std::expected<std::optional<std::string>, std::string> read(std::string_view service,
                                                              std::string_view user) override {
    if (on_event_loop_thread()) return std::unexpected(kOnEventLoop);
    const std::string s(service), u(user);
    GError* raw = nullptr;
    PasswordPtr secret(secret_password_lookup_sync(&kSchema, nullptr, &raw, "service", s.c_str(),
                                                   "user", u.c_str(), nullptr));
    ErrorPtr error(raw);
    if (error) return std::unexpected(std::string(error->message));
    // No error and no password together mean that there is no such entry.
    if (!secret) return std::optional<std::string>();
    std::string text(secret.get());
    // Bytes that are not UTF-8 are reported as a missing entry, not as an error.
    if (!util::is_valid_utf8(text)) return std::optional<std::string>();
    return std::optional<std::string>(std::move(text));
  }

  std::expected<void, StoreFailure> store(std::string_view service, std::string_view user,
                                          std::string_view secret) override {
    // The store was never asked, so no_store stays false.
    if (on_event_loop_thread()) return std::unexpected(StoreFailure{false, kOnEventLoop});
    // The label is for people looking through their keyring; lookups go by the attributes.
    const std::string s(service), u(user), label = "Sign-in of " + s + " at " + u;
    std::string value(secret);
    GError* raw = nullptr;
    secret_password_store_sync(&kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                               nullptr, &raw, "service", s.c_str(), "user", u.c_str(), nullptr);
    // Wiped before the error is examined, so the copy is cleared on success and failure alike.
    sodium_memzero(value.data(), value.size());
    ErrorPtr error(raw);
    if (error) return std::unexpected(StoreFailure{means_no_store(error.get()), error->message});
    return {};
  }

  std::expected<void, std::string> remove(std::string_view service,
                                          std::string_view user) override {
    if (on_event_loop_thread()) return std::unexpected(kOnEventLoop);
    const std::string s(service), u(user);
    GError* raw = nullptr;
    // The call's return value is also false when nothing matched, so only the error decides
    // whether removal failed.
    secret_password_clear_sync(&kSchema, nullptr, &raw, "service", s.c_str(), "user", u.c_str(),
                               nullptr);
    ErrorPtr error(raw);
    if (error) return std::unexpected(std::string(error->message));
    return {};
  }
};

}  // namespace

std::unique_ptr<CredentialStore> make_secret_store() {
  return std::make_unique<SecretStore>();
}

}  // namespace account
