#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "live/net/mdns.h"

namespace live::net {

// What one announcement says.
struct ServiceDescription {
  std::string instance;   // the canonical tag
  std::string host_name;  // "qmorvane-xxxxxxxx.local."
  std::vector<std::string> addresses;
  std::uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> txt;

  std::string full_name() const { return full_name_of_tag(instance); }
};

// The events of one browse of the service type, read with a deadline. Only resolved services
// are reported: they are all a lookup needs.
class BrowseEvents {
 public:
  virtual ~BrowseEvents() = default;
  // The next resolved service, or none when the deadline passed or browsing ended.
  virtual std::optional<ResolvedService> next(std::chrono::steady_clock::time_point deadline) = 0;
};

// The mDNS responder the live commands announce through and browse with. Thread-safe.
class MdnsDaemon {
 public:
  virtual ~MdnsDaemon() = default;
  // Announces the service; a second registration of the same full name replaces the first.
  // The error is the responder's own text.
  virtual std::expected<void, std::string> register_service(const ServiceDescription& service) = 0;
  // Withdraws the announcement of `full_name` (compared ASCII-case-insensitively); does not wait.
  virtual void unregister(std::string_view full_name) = 0;
  // Starts browsing the suite's service type. The error is the responder's own text.
  virtual std::expected<std::unique_ptr<BrowseEvents>, std::string> browse() = 0;
  // True once the connection to the responder is lost for good; the slot then makes a new one.
  virtual bool failed() const = 0;
};

using MdnsDaemonFactory = std::function<std::expected<std::shared_ptr<MdnsDaemon>, std::string>()>;

// The one daemon of the program: made on first use, made anew after it failed.
class MdnsSlot {
 public:
  explicit MdnsSlot(MdnsDaemonFactory factory) : factory_(std::move(factory)) {}

  // Another way to make the daemon (tests give one of their own); a running one is kept.
  void set_factory(MdnsDaemonFactory factory) {
    std::lock_guard lock(mutex_);
    factory_ = std::move(factory);
  }

  // The daemon, started now when there is none; the error is "mdns: <responder text>".
  std::expected<std::shared_ptr<MdnsDaemon>, std::string> get_or_start();
  // The daemon when one is running; never starts one.
  std::shared_ptr<MdnsDaemon> existing() const;

 private:
  MdnsDaemonFactory factory_;
  mutable std::mutex mutex_;
  std::shared_ptr<MdnsDaemon> daemon_;
};

// The responder of this machine (the Avahi daemon, reached over D-Bus). Avahi's client is
// loaded with its module on the first call (a worker's, never the event loop's); a module that
// cannot be loaded is this error too.
std::expected<std::shared_ptr<MdnsDaemon>, std::string> start_system_mdns_daemon();

// The module of the Avahi responder and its entry point, `start_system_mdns_daemon` itself; the
// daemon is written to `out`, and no exception leaves it.
inline constexpr std::string_view kMdnsModule = "qmmdns";
inline constexpr const char* kMdnsStartSymbol = "qm_mdns_start";
using MdnsStartFn = void(std::expected<std::shared_ptr<MdnsDaemon>, std::string>& out);

// Every IPv4 address of this machine's interfaces worth announcing (empty when listing fails).
std::vector<std::string> lan_ipv4_addresses();

}  // namespace live::net

namespace live::net {

// The announcement of a hosted session, given what the session says of itself. The error is the
// answer of the advertise command ("offline: no network address", "mdns: …", "error: …").
struct Announcement {
  std::string tag;
  std::uint16_t port = 0;
  std::string app;  // the session's own app slug
};
std::expected<std::string, std::string> announce(MdnsSlot& slot, const Announcement& announcement,
                                                 const std::vector<std::string>& addresses,
                                                 std::span<const std::uint8_t, 4> random);

// Reads browse events until the first resolution of `full_name` that gives a usable address, or
// the deadline; the rows of that resolution, or none.
std::vector<PeerRow> first_rows_for(BrowseEvents& events, std::string_view full_name,
                                    std::chrono::steady_clock::time_point deadline);

}  // namespace live::net
