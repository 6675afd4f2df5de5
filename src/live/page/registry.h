#pragma once

// The live commands' shared state: every page-side connection (by connection id), the hosted
// session of each window (by window key), the mDNS daemon slot, and two start-up values.
//
// Locks: `connections`, `sessions` and the mDNS slot each have their own, held for short lookups
// and never across an await. Where two are held at once the order is `sessions`, then `connections`
// (only the owner check of a local open). The one long hold is the local open, which starts the
// window's server while it holds `sessions`, so a second open or a start-from of the same window
// waits for it instead of starting a second server. mDNS registrations and withdrawals run one
// after another on the registry's announcer thread, which holds no lock while the daemon answers.

#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "live/msg/bytes.h"
#include "live/net/mdns_daemon.h"
#include "live/net/session_thread.h"
#include "live/page/connection_events.h"

namespace live::page {

inline constexpr std::string_view kAppWindowsOnly = "not_allowed: app windows only";
// Answered to an open or a start-from whose window closed before it ran; no page is left to read
// it.
inline constexpr std::string_view kWindowClosed = "error: the window has closed";
// A window's ended session keeps serving this long, so peers can still hear the last messages.
inline constexpr std::chrono::seconds kSessionStopDelay{3};

using ConnectionId = std::uint64_t;

// The page's outgoing frames on a join connection; when every copy is dropped the socket task
// closes its socket.
using JoinOutgoing = std::function<void(Bytes)>;

struct JoinSink {
  JoinOutgoing outgoing;
};
struct LocalSink {
  net::CommandSender commands;
  ConnectionId server_id = 0;  // the connection's id inside the window's server
};

struct LiveConnection {
  std::string owner;  // the window key of the window that opened it
  std::shared_ptr<EventQueue> events;
  std::variant<JoinSink, LocalSink> sink;
};

struct WindowSession {
  // Which session this is: a new number for every server stored, since a session may change
  // owners (its first local open takes one that was started from a state).
  std::uint64_t id = 0;
  std::optional<ConnectionId> owner;  // the local connection that owns the session
  std::optional<net::SessionThreadHandle> server;
  std::string app;
  std::vector<std::string> advertised;  // full names announced and not withdrawn
  std::function<void()> stop_relay;     // stops the session's relay link, when one runs
};

struct SessionInfo {
  bool running = false;
  std::uint16_t port = 0;
  std::vector<std::string> addrs;
  std::string app;
  bool operator==(const SessionInfo&) const = default;
};

class LiveRegistry {
 public:
  LiveRegistry(std::string root, bool suite) : root(std::move(root)), suite(suite) {}
  LiveRegistry(const LiveRegistry&) = delete;
  LiveRegistry& operator=(const LiveRegistry&) = delete;

  const std::string root;  // the site folder every session server serves
  const bool suite;

  std::atomic<std::uint64_t> next_connection_id{1};
  std::atomic<std::uint64_t> next_session_id{1};

  std::mutex connections_mutex;
  std::unordered_map<ConnectionId, LiveConnection> connections;

  std::mutex sessions_mutex;
  std::unordered_map<std::string, WindowSession> sessions;
  // Windows that have been destroyed (labels are never given twice), under `sessions_mutex`: a
  // session is stored only for a window still open, since only its destruction stops the server.
  std::unordered_set<std::string> closed_windows;

  // The one mDNS daemon: made by the first advertise or browse, made anew after it failed.
  net::MdnsSlot mdns{net::start_system_mdns_daemon};

  // Filled in once at start-up by the shell, before any command runs.
  net::LanAcceptor accept_lan;  // the LAN listener each new server runs
  // Where each server listens: every IPv4 interface, so the network can reach the session
  // (tests keep it on loopback).
  boost::asio::ip::address bind_address = boost::asio::ip::address_v4::any();
  // The machine's LAN IPv4 addresses, read at each query (tests give fixed ones).
  std::function<std::vector<std::string>()> lan_addresses = net::lan_ipv4_addresses;
  // Checks a join address and starts the socket task that feeds `events`; without one every
  // join address is refused.
  std::function<std::expected<JoinSink, std::string>(const std::string& url, net::EventSink events)>
      start_join;

  ConnectionId new_connection_id() { return next_connection_id.fetch_add(1); }
  std::uint64_t new_session_id() { return next_session_id.fetch_add(1); }

  // The threads of the window's session servers: stopped and waited for when the registry goes,
  // which a session still serving its last messages does not hold up.
  net::SessionThreads servers;

  // Every announcement and withdrawal runs here, one after another, each deciding which names
  // are its to withdraw in order with every registration; so a window withdraws only names it
  // announced last, while no lock is held and no event-loop thread waits for the daemon. Last,
  // so that it stops, and its jobs go, before what they use.
  boost::asio::thread_pool announcer{1};
};

SessionInfo window_session_info(LiveRegistry& registry, const std::string& key);

// Forgets one connection of any owner; closing the connection that owns its window's session
// ends that session.
void close_connection(LiveRegistry& registry, ConnectionId id);

// Removes the window's session entry at once; its announcements are withdrawn on the announcer,
// its relay and server stopped after `kSessionStopDelay` by a timer there (or with the registry).
void end_window_session(LiveRegistry& registry, const std::string& key);

// Closes every connection of the window, then ends its session (a window was destroyed).
void cleanup_window_live(LiveRegistry& registry, const std::string& label);

// The daemon, when the first advertise or browse has made one.
std::shared_ptr<net::MdnsDaemon> mdns_daemon_handle(LiveRegistry& registry);

}  // namespace live::page
