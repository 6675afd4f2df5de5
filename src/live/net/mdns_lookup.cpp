/*
 * Announces a session through the shared daemon and, on the looking-up side, filters browse events
 * down to one wanted name.
 */
#include "live/net/mdns_daemon.h"

namespace live::net {

std::expected<std::string, std::string> announce(MdnsSlot& slot, const Announcement& announcement,
                                                 const std::vector<std::string>& addresses,
                                                 std::span<const std::uint8_t, 4> random) {
  // Checked before the daemon is touched, so a machine without a network never starts one.
  if (addresses.empty()) return std::unexpected(std::string(kNoNetworkAddress));
  ServiceDescription service{announcement.tag,
                             announcement_host_name(random),
                             addresses,
                             announcement.port,
                             {{std::string(kAppTxtKey), announcement.app}}};
  auto daemon = slot.get_or_start();
  // Passed on as it is, since the slot has already added its prefix.
  if (!daemon) return std::unexpected(daemon.error());
  if (auto registered = (*daemon)->register_service(service); !registered)
    return std::unexpected("error: " + registered.error());
  return service.full_name();
}

std::vector<PeerRow> first_rows_for(BrowseEvents& events, std::string_view full_name,
                                    std::chrono::steady_clock::time_point deadline) {
  while (std::chrono::steady_clock::now() < deadline) {
    auto service = events.next(deadline);
    // None means that the deadline passed or browsing ended, so waiting further is pointless.
    if (!service) break;
    // A browse reports every instance of the service type, so other sessions are skipped.
    if (!same_full_name(service->full_name, full_name)) continue;
    auto rows = rows_of(*service);
    // A service reachable only through link-local IPv6 is no answer; keep looking.
    if (!rows.empty()) return rows;
  }
  return {};
}

}  // namespace live::net
