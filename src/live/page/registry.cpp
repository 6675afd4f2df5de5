#include "live/page/registry.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <memory>

#include "commands/labels.h"
#include "commands/table.h"

namespace live::page {

namespace {

void stop_session(const std::optional<net::SessionThreadHandle>& server,
                  const std::function<void()>& stop_relay) noexcept {
  try {
    if (stop_relay) stop_relay();
    if (server) server->commands.send(net::command::Stop{});
  } catch (...) {
    // Nothing may leave a pool job; a server that missed its Stop ends with its last sender.
  }
}

// A name that a live session holds was announced again since this one ended: it is theirs now.
bool held_by_a_session(LiveRegistry& registry, const std::string& name) {
  const std::lock_guard lock(registry.sessions_mutex);
  return std::ranges::any_of(registry.sessions, [&](const auto& entry) {
    return std::ranges::any_of(entry.second.advertised, [&](const std::string& held) {
      return net::same_full_name(held, name);
    });
  });
}

void withdraw_on_announcer(LiveRegistry& registry, std::vector<std::string> names) {
  boost::asio::post(registry.announcer, [&registry, names = std::move(names)]() noexcept {
    try {
      const auto daemon = mdns_daemon_handle(registry);
      if (!daemon) return;
      for (const std::string& name : names)
        if (!held_by_a_session(registry, name)) daemon->unregister(name);
    } catch (...) {
      // Nothing may leave a pool job; a name left announced goes with the daemon.
    }
  });
}

}  // namespace

SessionInfo window_session_info(LiveRegistry& registry, const std::string& key) {
  const std::lock_guard lock(registry.sessions_mutex);
  const auto found = registry.sessions.find(key);
  if (found == registry.sessions.end() || !found->second.server) return {};
  SessionInfo info;
  info.running = true;
  info.port = found->second.server->local_addr.port();
  if (registry.lan_addresses) info.addrs = registry.lan_addresses();
  info.app = found->second.app;
  return info;
}

void close_connection(LiveRegistry& registry, ConnectionId id) {
  std::optional<LiveConnection> connection;
  {
    const std::lock_guard lock(registry.connections_mutex);
    const auto found = registry.connections.find(id);
    if (found == registry.connections.end()) return;
    connection = std::move(found->second);
    registry.connections.erase(found);
  }
  if (auto* local = std::get_if<LocalSink>(&connection->sink)) {
    local->commands.send(net::command::Close{local->server_id});
    bool owned = false;
    {
      const std::lock_guard lock(registry.sessions_mutex);
      const auto session = registry.sessions.find(connection->owner);
      owned = session != registry.sessions.end() && session->second.owner == id;
    }
    if (owned) end_window_session(registry, connection->owner);
  }
  // A join sink's outgoing end goes with the entry, which closes its socket; a poll still
  // waiting on the events keeps its own reference until it answers.
}

void end_window_session(LiveRegistry& registry, const std::string& key) {
  WindowSession session;
  {
    const std::lock_guard lock(registry.sessions_mutex);
    const auto found = registry.sessions.find(key);
    if (found == registry.sessions.end()) return;
    session = std::move(found->second);
    registry.sessions.erase(found);
  }
  if (!session.advertised.empty()) withdraw_on_announcer(registry, std::move(session.advertised));
  if (!session.server && !session.stop_relay) return;
  // On the announcer, which holds no thread for the wait; a registry that goes first stops every
  // server itself.
  try {
    auto timer = std::make_shared<boost::asio::steady_timer>(registry.announcer, kSessionStopDelay);
    timer->async_wait([timer, server = session.server,
                       stop_relay = session.stop_relay](const boost::system::error_code&) noexcept {
      stop_session(server, stop_relay);
    });
  } catch (...) {
    // Without the timer, stop at once rather than leave the server running.
    stop_session(session.server, session.stop_relay);
  }
}

void cleanup_window_live(LiveRegistry& registry, const std::string& label) {
  {
    // First, so that an open or a start-from still on its way stores nothing for this window.
    const std::lock_guard lock(registry.sessions_mutex);
    registry.closed_windows.insert(label);
  }
  std::vector<ConnectionId> ids;
  {
    const std::lock_guard lock(registry.connections_mutex);
    for (const auto& [id, connection] : registry.connections)
      if (connection.owner == label) ids.push_back(id);
  }
  for (const ConnectionId id : ids) close_connection(registry, id);
  end_window_session(registry, label);
}

std::shared_ptr<net::MdnsDaemon> mdns_daemon_handle(LiveRegistry& registry) {
  return registry.mdns.existing();
}

}  // namespace live::page
