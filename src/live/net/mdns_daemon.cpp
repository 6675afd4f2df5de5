/*
 * Keeps the program's one shared responder, loads the module that implements it, and lists this
 * machine's IPv4 addresses.
 */
#include "live/net/mdns_daemon.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>

#include "util/module_loader.h"

namespace live::net {

// The factory runs under the mutex, so simultaneous callers share one daemon. If it fails, the
// slot stays empty and the next call tries again.
std::expected<std::shared_ptr<MdnsDaemon>, std::string> MdnsSlot::get_or_start() {
  std::lock_guard lock(mutex_);
  if (daemon_ && !daemon_->failed()) return daemon_;
  daemon_.reset();
  auto started = factory_();
  if (!started) return std::unexpected(std::string(kMdnsErrorPrefix) + started.error());
  daemon_ = *started;
  return daemon_;
}

std::shared_ptr<MdnsDaemon> MdnsSlot::existing() const {
  std::lock_guard lock(mutex_);
  return daemon_;
}

std::expected<std::shared_ptr<MdnsDaemon>, std::string> start_system_mdns_daemon() {
  // Loaded once per process; a failed load is remembered too.
  static const auto entry = util::own_module_function<MdnsStartFn>(kMdnsModule, kMdnsStartSymbol);
  if (!entry) return std::unexpected(entry.error());
  std::expected<std::shared_ptr<MdnsDaemon>, std::string> out = std::unexpected(std::string());
  (*entry)(out);
  return out;
}

std::vector<std::string> lan_ipv4_addresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::vector<boost::asio::ip::address_v4> all;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    sockaddr_in sin{};
    std::memcpy(&sin, i->ifa_addr, sizeof sin);
    // Asio's integer constructor wants host byte order, hence the swap.
    all.emplace_back(ntohl(sin.sin_addr.s_addr));
  }
  freeifaddrs(list);
  return lan_ipv4_addresses_of(all);
}

}  // namespace live::net
