/*
 * Announces, withdraws and looks up session tags over mDNS, and starts or stops a session's relay
 * link. Announcing and withdrawing run as jobs on the registry's announcer while the caller waits;
 * browsing and relay control run on the calling thread. The shared state is the registry's session
 * table, read and changed under sessions_mutex: each session there holds the full names it has
 * announced and the function that stops its relay link. The lock is released before the daemon is
 * asked to register or unregister a name and before a stop function is called.
 */
#include "live/page/discovery.h"

#include <sys/random.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <utility>

#include "live/net/address_checks.h"
#include "live/net/mdns.h"
#include "live/net/mdns_daemon.h"

namespace live::page {
namespace {

// Four bytes from the kernel's random source; its error text when it fails.
std::expected<std::array<std::uint8_t, 4>, std::string> random_host_bytes() {
  std::array<std::uint8_t, 4> bytes{};
  ssize_t got = -1;
  // A signal can interrupt the call before it delivers anything; only that failure is tried again.
  do {
    got = getrandom(bytes.data(), bytes.size(), 0);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(bytes.size())) {
    // A short read sets no errno, so it is reported as a plain I/O error.
    const int error = got < 0 ? errno : EIO;
    return std::unexpected(std::string(std::strerror(error)));
  }
  return bytes;
}

// The session a window hosts, as an announcement needs it.
struct HostedSession {
  // Tells this session from a later one under the same window key; advertise compares it once the
  // name is registered.
  std::uint64_t id = 0;
  net::Announcement announcement;
};

// Copies out what an announcement needs, so that the lock is not held while the name is being
// registered.
std::expected<HostedSession, std::string> hosted_session(LiveRegistry& registry,
                                                         const std::string& key,
                                                         const std::string& tag) {
  const std::lock_guard lock(registry.sessions_mutex);
  const auto found = registry.sessions.find(key);
  if (found == registry.sessions.end() || !found->second.server)
    return std::unexpected(std::string(kNoSessionInWindow));
  return HostedSession{found->second.id,
                       {tag, found->second.server->local_addr.port(), found->second.app}};
}

using Announced = std::expected<void, std::string>;

// Runs `step` on the announcer and waits for it (never on the event loop).
template <class Step>
Announced on_announcer(LiveRegistry& registry, Step step) {
  auto task = std::make_shared<std::packaged_task<Announced()>>(std::move(step));
  auto answer = task->get_future();
  boost::asio::post(registry.announcer, [task] { (*task)(); });
  try {
    // Waiting here is what lets advertise and unadvertise hand over steps that capture their local
    // variables by reference.
    return answer.get();
  } catch (...) {
    return std::unexpected(std::string(kAnnouncerStopped));
  }
}

}  // namespace

std::expected<void, std::string> advertise(LiveRegistry& registry, const std::string& key,
                                           const AdArgs& args) {
  auto tag = net::canonical_tag(args.tag, args.room);
  if (!tag) return std::unexpected(std::string(tag.error()));
  auto hosted = hosted_session(registry, key, *tag);
  if (!hosted) return std::unexpected(hosted.error());
  if (!args.app.empty() && args.app != hosted->announcement.app)
    return std::unexpected(std::string(net::kAnotherApp));
  const auto addresses = registry.lan_addresses();
  if (addresses.empty()) return std::unexpected(std::string(net::kNoNetworkAddress));
  auto random = random_host_bytes();
  if (!random) return std::unexpected(random.error());

  // Registering and recording the session happen in one announcer job, in order with every
  // withdrawal: a name is only ever withdrawn by the window that announced it last.
  return on_announcer(registry, [&]() -> Announced {
    // The sessions lock is not held during this call, so the session may end or be replaced
    // meanwhile; that is why it is looked up afresh below.
    auto full_name = net::announce(registry.mdns, hosted->announcement, addresses, *random);
    if (!full_name) return std::unexpected(full_name.error());
    bool recorded = false;
    {
      const std::lock_guard lock(registry.sessions_mutex);
      for (auto& [other, session] : registry.sessions) {
        if (other == key) continue;
        // The registration replaced theirs: the name is no longer theirs to withdraw.
        std::erase_if(session.advertised, [&](const std::string& name) {
          return net::same_full_name(name, *full_name);
        });
      }
      const auto found = registry.sessions.find(key);
      // The key alone is not enough: if the session was number 7 when it was looked up and the
      // window now hosts number 8, the name belongs to neither list and is withdrawn again below.
      if (found != registry.sessions.end() && found->second.server &&
          found->second.id == hosted->id) {
        auto& advertised = found->second.advertised;
        // Announcing the same tag twice keeps a single entry.
        if (std::ranges::find(advertised, *full_name) == advertised.end())
          advertised.push_back(*full_name);
        recorded = true;
      }
    }
    // The session ended while this was announced: nobody would ever withdraw the name.
    if (!recorded)
      if (auto daemon = mdns_daemon_handle(registry)) daemon->unregister(*full_name);
    return {};
  });
}

std::expected<void, std::string> unadvertise(LiveRegistry& registry, const std::string& key,
                                             const AdArgs& args) {
  auto tag = net::canonical_tag(args.tag, args.room);
  if (!tag) return std::unexpected(std::string(tag.error()));
  const std::string full_name = net::full_name_of_tag(*tag);
  return on_announcer(registry, [&]() -> Announced {
    // Stays false when the window never announced the tag, or when another window has announced it
    // since and so took it off this window's list. Nothing is withdrawn then, which leaves the
    // other window's announcement standing, and the call still succeeds.
    bool removed = false;
    {
      const std::lock_guard lock(registry.sessions_mutex);
      const auto found = registry.sessions.find(key);
      if (found != registry.sessions.end())
        removed = std::erase_if(found->second.advertised, [&](const std::string& name) {
                    return net::same_full_name(name, full_name);
                  }) > 0;
    }
    // Never starts the daemon.
    if (removed)
      if (auto daemon = mdns_daemon_handle(registry)) daemon->unregister(full_name);
    return {};
  });
}

std::expected<std::string, std::string> browse(LiveRegistry& registry, const AdArgs& args) {
  auto tag = net::canonical_tag(args.tag, args.room);
  if (!tag) return std::unexpected(std::string(tag.error()));
  // Unlike a withdrawal, a lookup starts the daemon when it is not running yet.
  auto daemon = registry.mdns.get_or_start();
  if (!daemon) return std::unexpected(daemon.error());
  auto events = (*daemon)->browse();
  if (!events) return std::unexpected(std::string(net::kMdnsErrorPrefix) + events.error());
  // The deadline is one fixed point on the steady clock, so a change of the wall clock neither
  // shortens nor stretches the wait.
  const auto deadline = std::chrono::steady_clock::now() + net::browse_wait(args.ms);
  const auto rows = net::first_rows_for(**events, net::full_name_of_tag(*tag), deadline);
  return net::rows_json(rows);
}

std::expected<void, std::string> start_relay(LiveRegistry& registry, const std::string& key,
                                             const RelayArgs& args, std::string_view site_base,
                                             net::RelayOptions options) {
  // The page supplies both the URL and the ticket, so both are checked before the session is
  // touched: a refused request leaves a running link as it was.
  if (!net::is_site_relay_url(args.url, site_base, "host"))
    return std::unexpected(std::string(kNotTheSitesRelay));
  if (args.ticket.empty() || args.ticket.size() > net::kRelayLongestTicket)
    return std::unexpected(std::string(kBadTicket));
  // Filled under the lock but called after it is released, so the old link's stop function does
  // not run with the sessions locked.
  std::function<void()> replaced;
  bool started = false;
  {
    const std::lock_guard lock(registry.sessions_mutex);
    const auto found = registry.sessions.find(key);
    if (found == registry.sessions.end() || !found->second.server)
      return std::unexpected(std::string(kNoSessionInWindow));
    // The old link is taken out before the new one is tried. If the new one cannot be started, the
    // old one is stopped all the same and the session is left without a link.
    replaced = std::exchange(found->second.stop_relay, nullptr);
    if (auto link = net::spawn_relay_link(*found->second.server, args.url, args.ticket,
                                          std::move(options))) {
      // The stored function owns its own copy of the link handle, so it stays usable after this
      // call returns.
      found->second.stop_relay = [link = *link] { link.stop(); };
      started = true;
    }
  }
  // The replaced link ends with "stopped" on its own.
  if (replaced) replaced();
  if (!started) return std::unexpected(std::string(kNoSessionInWindow));
  return {};
}

void stop_relay(LiveRegistry& registry, const std::string& key) {
  // Taking the function out of the session makes a second stop do nothing, just like a stop for a
  // window without a session.
  std::function<void()> stop;
  {
    const std::lock_guard lock(registry.sessions_mutex);
    const auto found = registry.sessions.find(key);
    if (found != registry.sessions.end()) stop = std::exchange(found->second.stop_relay, nullptr);
  }
  if (stop) stop();
}

}  // namespace live::page
