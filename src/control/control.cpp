#include "control/control.h"

#include <system_error>
#include <thread>

#include "control/accept_loop.h"
#include "control/endpoint.h"
#include "control/ids.h"
#include "control/server.h"
#include "util/fatal.h"

namespace control {

Control::Control(ControlOptions options) : options_(options) {}

Control::~Control() {
  stop();
}

std::expected<nlohmann::json, std::string> Control::start(Hub hub) {
  std::lock_guard server_lock(server_mutex_);
  if (server_) return control_server_info(*server_);

  std::unique_ptr<Listener> listener;
  for (int i = 0; i < kPortCount && !listener; ++i) {
    if (auto bound = Listener::bind(static_cast<std::uint16_t>(options_.first_port + i)))
      listener = std::move(*bound);
  }
  if (!listener) return std::unexpected(std::string(kNoFreePort));

  std::string token;
  {
    std::lock_guard token_lock(token_mutex_);
    if (!token_) token_ = new_control_token();
    token = *token_;
  }
  Forward forward = [replies = replies_, hub = std::move(hub), wait = options_.hub_wait](
                        const nlohmann::json& message, const std::string& session) {
    return forward_to_hub(replies, hub, message, session, wait);
  };
  auto server =
      std::make_shared<ControlServer>(std::move(listener), std::move(token), std::move(forward));
  try {
    std::thread(control_accept_loop, server).detach();
  } catch (const std::system_error&) {
    util::stop_process("the control server cannot start its accept thread");
  }
  server_ = std::move(server);
  return control_server_info(*server_);
}

void Control::stop() {
  std::lock_guard server_lock(server_mutex_);
  const std::shared_ptr<ControlServer> server = std::move(server_);
  server_.reset();
  if (!server) return;
  server->listener().stop();
  server->clear_sessions();
}

nlohmann::json Control::server() {
  std::lock_guard server_lock(server_mutex_);
  if (!server_) return {{"running", false}};
  return control_server_info(*server_);
}

std::string Control::new_token() {
  std::string token = new_control_token();
  {
    std::lock_guard token_lock(token_mutex_);
    token_ = token;
  }
  std::lock_guard server_lock(server_mutex_);
  if (server_) {
    server_->set_token(token);
    server_->clear_sessions();
  }
  return token;
}

void Control::reply(std::uint64_t id, std::optional<nlohmann::json> answer, bool missing) {
  HubOutcome outcome;
  if (missing)
    outcome = HubOutcome::of(jsonrpc_error(nullptr, -32603, kHubNotListening));
  else if (!answer || answer->is_null())
    outcome = HubOutcome::null();
  else
    outcome = HubOutcome::of(std::move(*answer));
  replies_->deliver(id, std::move(outcome));
}

bool Control::drop_session(std::string_view id) {
  std::lock_guard server_lock(server_mutex_);
  return server_ && server_->drop_mcp_session(id);
}

}  // namespace control
