#pragma once

// The host's link to the site's relay: one outgoing WebSocket over which the relay multiplexes
// every remote peer. Each peer becomes a "relay" connection of the window's session server; frames
// pass through unchanged. The link reconnects by itself until it is stopped or the relay closes it
// for good, and tells the session's hosts how it stands through "relay" host events.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "live/net/live_socket.h"
#include "live/net/relay_wire.h"
#include "live/net/session_thread.h"
#include "net/outbound_queue.h"

namespace live::net {

// What the link needs of the session server. All of it is called on the server's own thread.
struct RelayServerPort {
  std::function<bool(SessionCommand)> send;
  std::function<ConnectionId()> new_id;
};

// The link's stop flag. Setting it, from any thread, wakes the link on its own thread.
class RelayStop : public std::enable_shared_from_this<RelayStop> {
 public:
  // Runs `on_set` on the link's thread when the flag is set, until the subscription goes.
  class Subscription {
   public:
    explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
    Subscription& operator=(Subscription&&) = delete;
    ~Subscription() { reset(); }
    void reset() {
      if (cancel_) std::exchange(cancel_, nullptr)();
    }

   private:
    std::function<void()> cancel_;
  };

  // `post` runs a job on the link's thread (the session server's).
  explicit RelayStop(std::function<bool(std::function<void()>)> post) : post_(std::move(post)) {}

  void set();
  bool is_set() const { return flag_.load(); }
  // On the link's thread only.
  Subscription subscribe(std::function<void()> on_set);

  // On the link's thread: until the flag is set, or `limit` has passed (never when none).
  boost::asio::awaitable<void> wait(std::optional<std::chrono::milliseconds> limit);

 private:
  void wake();

  std::function<bool(std::function<void()>)> post_;
  std::atomic<bool> flag_{false};
  std::vector<std::shared_ptr<std::function<void()>>> listeners_;  // the link's thread only
};

struct RelayOptions {
  // How long one connection attempt may take (resolve, TCP, TLS, WebSocket handshake).
  std::chrono::milliseconds connect_limit{10'000};
  std::chrono::milliseconds first_backoff = kRelayFirstBackoff;
  std::shared_ptr<boost::asio::ssl::context> tls;  // none: the system's roots
  // What waits for the relay (every peer's frames together), and how long one write may take.
  ::net::OutboundLimits outbound{.max_bytes = ::net::kRelayQueueBytes};
  // A connected relay that sends nothing for this long (not even the answer to a ping) is gone.
  std::chrono::milliseconds idle_limit = ::net::kLiveIdleLimit;
};

// The handle a window session keeps. Dropping it does not stop the link; `stop` does.
class RelayLink {
 public:
  explicit RelayLink(std::shared_ptr<RelayStop> stop) : stop_(std::move(stop)) {}
  void stop() const { stop_->set(); }

 private:
  std::shared_ptr<RelayStop> stop_;
};

// Starts the link as a task on the session server's runtime. None when the server has ended.
std::optional<RelayLink> spawn_relay_link(const SessionThreadHandle& server, std::string url,
                                          std::string ticket, RelayOptions options = {});

// The link's task. It ends only when stopped or closed for good.
boost::asio::awaitable<void> run_relay_client(RelayServerPort port, std::string url,
                                              std::string ticket, std::shared_ptr<RelayStop> stop,
                                              RelayOptions options);

}  // namespace live::net
