// The account commands: the five sign-in commands, the sign-in window and the cloud request
// proxy. All but the window run on the blocking pool: their site requests and secret-store calls
// block, and the runtime's few threads are for waits that hold none (the live long polls).
#include <utility>

#include "account/account.h"
#include "account/cloud.h"
#include "account/page_side.h"
#include "account/registration.h"
#include "account/sign_in.h"
#include "platform/app.h"

namespace account {
namespace {

constexpr std::string_view kStateName = "acct";

// Null means the request has already been answered with an error, so a caller must return without
// using the responder again.
Account* account_of(platform::App& app, platform::CommandRequest& request) {
  Account* acct = app.states().find<Account>();
  if (!acct) request.responder.error(platform::state_not_managed_text(kStateName, request.name));
  return acct;
}

// A success value is already JSON text and goes out as it stands; an error is passed on as plain
// text.
void answer(platform::CommandRequest& request, const std::expected<std::string, std::string>& r) {
  if (r)
    request.responder.json_text(*r);
  else
    request.responder.error(r.error());
}

// Blocks for the code request and any browser opening, then answers with the waiting status. The
// outcome of the approval comes later, as a status push from the poll thread.
void qm_account_sign_in(platform::App& app, platform::CommandRequest& request) {
  if (Account* acct = account_of(app, request)) answer(request, sign_in(*acct));
}

void qm_account_cancel(platform::App& app, platform::CommandRequest& request) {
  if (Account* acct = account_of(app, request)) request.responder.json_text(cancel(*acct));
}

// An unreachable site is no error here: the answer is then a signed-out status with the reason
// "offline_signout".
void qm_account_sign_out(platform::App& app, platform::CommandRequest& request) {
  if (Account* acct = account_of(app, request)) request.responder.json_text(sign_out(*acct));
}

// Can block on the credential store and on a site request while the state or the user is not yet
// known.
void qm_account_status(platform::App& app, platform::CommandRequest& request) {
  if (Account* acct = account_of(app, request)) request.responder.json_text(status(*acct));
}

void qm_account_open_device(platform::App& app, platform::CommandRequest& request) {
  Account* acct = account_of(app, request);
  if (!acct) return;
  if (auto opened = open_device(*acct); !opened) return request.responder.error(opened.error());
  request.responder.json_text("null");
}

// Runs on the event loop, as its row in kCommandRows says, because show_account_window calls GTK
// directly. The switched-off check is made here since that function has none.
void qm_account_window(platform::App& app, platform::CommandRequest& request) {
  Account* acct = account_of(app, request);
  if (!acct) return;
  if (!acct->enabled()) return request.responder.error(std::string(kOffNoSignIn));
  if (auto shown = show_account_window(app); !shown) return request.responder.error(shown.error());
  request.responder.json_text("null");
}

// Returns a copy, and keeps a missing header apart from one that is present but empty.
std::optional<std::string> header(const platform::Headers& headers, std::string_view name) {
  const auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

// The payload is moved into cloud_body, so request.payload must not be read after that call.
void qm_cloud_request(platform::App& app, platform::CommandRequest& request) {
  Account* acct = account_of(app, request);
  if (!acct) return;
  const CloudHeaders headers{header(request.headers, "x-qm-method"),
                             header(request.headers, "x-qm-path"),
                             header(request.headers, "x-qm-content-type")};
  auto body = cloud_body(std::move(request.payload));
  if (!body) return request.responder.error(body.error());
  auto blob = cloud_request(*acct, headers, std::move(*body));
  if (!blob) return request.responder.error(blob.error());
  request.responder.bytes(std::move(*blob));
}

}  // namespace

// Each name must match its row in kCommandRows, which decides the thread the function runs on.
void register_commands(commands::CommandMap& map) {
  map.emplace_back("qm_account_sign_in", qm_account_sign_in);
  map.emplace_back("qm_account_sign_out", qm_account_sign_out);
  map.emplace_back("qm_account_cancel", qm_account_cancel);
  map.emplace_back("qm_account_status", qm_account_status);
  map.emplace_back("qm_account_open_device", qm_account_open_device);
  map.emplace_back("qm_account_window", qm_account_window);
  map.emplace_back("qm_cloud_request", qm_cloud_request);
}

}  // namespace account
