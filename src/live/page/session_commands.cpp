/*
 * Describes, exports and starts the session a window hosts, all through the registry's session
 * map. Export copies the server handle under the lock, sends the server a command and awaits the
 * answer on a channel. Start decodes and checks the state, starts a server with no lock held, then
 * locks again to store it, so what was checked before the start is checked once more.
 */
#include "live/page/session_commands.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "commands/body_bytes.h"
#include "commands/labels.h"
#include "live/msg/msgpack.h"
#include "live/page/page_connections.h"
#include "live/session/state.h"

namespace live::page {

namespace asio = boost::asio;

std::string session_info_json(const SessionInfo& info) {
  nlohmann::ordered_json json;
  json["running"] = info.running;
  json["port"] = info.port;
  json["addrs"] = info.addrs;
  json["app"] = info.app;
  // The ordered json type keeps insertion order. The replace handler puts a substitute character
  // for invalid UTF-8, where the default would throw.
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

asio::awaitable<std::expected<Bytes, std::string>> export_session(LiveRegistry& registry,
                                                                  std::string key) {
  std::optional<net::SessionThreadHandle> server;
  {
    const std::lock_guard lock(registry.sessions_mutex);
    const auto found = registry.sessions.find(key);
    // Copying the handle lets the session entry be removed while the export waits.
    if (found != registry.sessions.end()) server = found->second.server;
  }
  if (!server) co_return std::unexpected(std::string(kNoSessionError));

  using Answer = asio::experimental::concurrent_channel<void(boost::system::error_code, Value)>;
  // Room for one message lets the server answer before the coroutine starts waiting, without the
  // answer being lost.
  auto answer = std::make_shared<Answer>(co_await asio::this_coro::executor, 1);
  // The server calls the reply at most once; if it drops it uncalled (it stopped first), the
  // last copy going away says so.
  struct Reply {
    std::shared_ptr<Answer> answer;
    bool answered = false;
    ~Reply() {
      if (!answered) answer->try_send(asio::error::operation_aborted, Value{});
    }
  };
  auto reply = std::make_shared<Reply>();
  reply->answer = answer;
  server->commands.send(net::command::Export{[reply](Value state) {
    // Set before sending, so the destructor does not follow the state with an abort.
    reply->answered = true;
    reply->answer->try_send(boost::system::error_code{}, std::move(state));
  }});
  // Both copies must go before the wait. A reply kept here would stop the destructor from running,
  // so a dropped command would leave the wait without end; a kept handle would hold a sender to
  // the server throughout.
  reply.reset();
  server.reset();
  auto [error, state] = co_await answer->async_receive(asio::as_tuple(asio::use_awaitable));
  if (error) co_return std::unexpected(std::string(kSessionStoppedError));
  co_return encode_state(state);
}

StateLabel state_label(const Value& state) {
  StateLabel label;
  if (const Value* app = state.get("app")) label.app = std::string(app->as_str().value_or(""));
  if (const Value* schema = state.get("schema")) {
    // When this yields nothing the default of 1 stays; 4294967298 is cut to 2.
    if (const auto positive = schema->as_u64())
      label.schema = static_cast<std::uint32_t>(*positive);
  }
  return label;
}

std::expected<SessionInfo, std::string> start_session_from(LiveRegistry& registry,
                                                           std::string_view label,
                                                           const std::optional<Bytes>& body) {
  // The dispatcher let only app windows of the suite through: the window's key is its label.
  const std::string key(label);
  const std::string slug = commands::slug_of_label(key).value_or("");
  if (!body) return std::unexpected(std::string(commands::kExpectedBytes));
  auto decoded = msgpack::decode_prefix(*body);
  if (!decoded) return std::unexpected(std::string(kNotASessionState));
  const StateLabel named = state_label(decoded->value);
  if (named.app != slug) return std::unexpected(std::string(kAnotherAppsSession));
  {
    // Spares starting a server when the window plainly has one. The lock is released afterwards,
    // so this result does not hold for the store below.
    const std::lock_guard lock(registry.sessions_mutex);
    const auto found = registry.sessions.find(key);
    if (found != registry.sessions.end() && found->second.server)
      return std::unexpected(std::string(kBusyError));
  }

  auto options = window_server_options(registry, slug, named.schema);
  // The label holds its own copies, so the state can be moved out here.
  options.import = std::move(decoded->value);
  auto started = net::start_session_thread(std::move(options), registry.servers);
  if (!started) return std::unexpected(live_error_text(started.error()));

  {
    // Another start or a local open may have stored a server meanwhile, or the window may have
    // closed: the window keeps what it has, and this new server is stopped rather than left
    // running unreachable.
    const std::lock_guard lock(registry.sessions_mutex);
    // Comes before the map lookup with brackets, which would create an entry for a window that has
    // closed.
    if (registry.closed_windows.contains(key)) {
      started->commands.send(net::command::Stop{});
      return std::unexpected(std::string(kWindowClosed));
    }
    WindowSession& session = registry.sessions[key];
    if (session.server) {
      started->commands.send(net::command::Stop{});
      return std::unexpected(std::string(kBusyError));
    }
    session.server = std::move(*started);
    session.id = registry.new_session_id();
    session.app = slug;
  }
  // Called after the block because it locks sessions_mutex itself, and a std::mutex cannot be
  // locked twice by one thread. If the session ended in between, the answer says it is not
  // running.
  return window_session_info(registry, key);
}

}  // namespace live::page
