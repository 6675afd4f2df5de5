/*
 * Owns the control server's life: starting it on a free loopback port, stopping it, changing its
 * token and passing hub replies to waiting requests. `server_mutex_` guards the running server and
 * `token_mutex_` the token, which outlives a stop, so a restart keeps it. Where both locks are
 * held, the server's is taken first.
 */
#include "control/control.h"

#include <optional>
#include <system_error>

#include <boost/asio/ip/address_v4.hpp>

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
  // With a server running, the new `hub` is dropped and the old one stays in use.
  if (server_) return control_server_info(*server_);

  std::unique_ptr<net::IoThread> io;
  try {
    io = std::make_unique<net::IoThread>("qm-control");
  } catch (const std::system_error&) {
    util::stop_process("the control server cannot start its thread");
  }
  std::optional<boost::asio::ip::tcp::acceptor> acceptor;
  const auto loopback = boost::asio::ip::address_v4::loopback();
  // Tries consecutive ports and keeps the first that opens: with a first port of 9000, `i` = 2
  // tries 9002.
  for (int i = 0; i < kPortCount && !acceptor; ++i) {
    const auto port = static_cast<std::uint16_t>(options_.first_port + i);
    if (auto bound = net::open_acceptor(io->executor(), {loopback, port}))
      acceptor.emplace(std::move(*bound));
  }
  if (!acceptor) return std::unexpected(std::string(kNoFreePort));

  std::string token;
  {
    std::lock_guard token_lock(token_mutex_);
    if (!token_) token_ = new_control_token();
    token = *token_;
  }
  server_ = std::make_shared<ControlServer>(std::move(io), std::move(*acceptor), std::move(token),
                                            std::move(hub), replies_, options_.hub_wait);
  return control_server_info(*server_);
}

void Control::stop() {
  std::shared_ptr<ControlServer> server;
  {
    std::lock_guard server_lock(server_mutex_);
    // Taken out under the lock but shut down after it is released, so other calls need not wait
    // for connections to end.
    server = std::move(server_);
    server_.reset();
    if (!server) return;
    server->clear_sessions();
  }
  // The port closes and every connection ends before stop answers; requests waiting for the hub
  // end with their connection.
  server->shutdown();
}

nlohmann::json Control::server() {
  std::lock_guard server_lock(server_mutex_);
  if (!server_) return {{"running", false}};
  return control_server_info(*server_);
}

std::string Control::new_token() {
  std::string token = new_control_token();
  {
    // Stored before the server is looked at: a start running meanwhile either reads the new token
    // here or has its server updated below. This lock is released first, since start nests the two
    // the other way round.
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
  // `missing` wins over any answer; the waiting request gets a JSON-RPC internal error.
  if (missing)
    outcome = HubOutcome::of(jsonrpc_error(nullptr, -32603, kHubNotListening));
  else if (!answer || answer->is_null())
    outcome = HubOutcome::null();
  else
    outcome = HubOutcome::of(std::move(*answer));
  // Needs no server lock, as the replies object is held by this class and shared with each server.
  replies_->deliver(id, std::move(outcome));
}

bool Control::drop_session(std::string_view id) {
  std::lock_guard server_lock(server_mutex_);
  return server_ && server_->drop_session(id);
}

}  // namespace control
