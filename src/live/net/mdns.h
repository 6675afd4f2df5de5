#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "live/net/address_checks.h"  // is_room_code

// Announcing a hosted session on the local network under a short tag, and looking a tag up.
namespace live::net {

// The suite's own DNS-SD service type.
inline constexpr std::string_view kServiceType = "_qmorvane._tcp.local.";
inline constexpr std::string_view kHostNamePrefix = "qmorvane-";
inline constexpr std::string_view kHostNameSuffix = ".local.";
inline constexpr std::string_view kAppTxtKey = "app";
// A room code is hashed behind this prefix, so the code itself never goes on the air.
inline constexpr std::string_view kRoomHashPrefix = "quillmar-live/1 room ";
static_assert(kRoomHashPrefix.size() == 21);

inline constexpr std::string_view kBadTag = "bad tag";
inline constexpr std::string_view kBadRoom = "bad room";
inline constexpr std::string_view kNoNetworkAddress = "offline: no network address";
inline constexpr std::string_view kAnotherApp = "not_allowed: another app";
inline constexpr std::string_view kMdnsErrorPrefix = "mdns: ";

inline constexpr std::chrono::milliseconds kBrowseWaitDefault{1500};
inline constexpr std::chrono::milliseconds kBrowseWaitShortest{100};
inline constexpr std::chrono::milliseconds kBrowseWaitLongest{5000};

// The tag to announce or look up: derived from `room` when it is given, else `tag` upper-cased and
// checked. Errors are "bad room" and "bad tag".
std::expected<std::string, std::string_view> canonical_tag(const std::optional<std::string>& tag,
                                                           const std::optional<std::string>& room);

// "<tag>._qmorvane._tcp.local."
inline std::string full_name_of_tag(std::string_view tag) {
  std::string name(tag);
  name += '.';
  name += kServiceType;
  return name;
}

// Two lower-case hexadecimal digits per byte.
std::string hex_string(std::span<const std::uint8_t> bytes);

// "qmorvane-<8 hex digits>.local." from four random bytes.
std::string announcement_host_name(std::span<const std::uint8_t, 4> random);

// The browse answer's order: IPv4 first, private IPv4 ranges before the rest, then by address.
bool compare_peer_addresses(const boost::asio::ip::address& a, const boost::asio::ip::address& b);

// The addresses worth announcing, from every interface address: IPv4 only, without loopback,
// link-local and 0.0.0.0, private ranges first, each group ascending, no repeats.
std::vector<std::string> lan_ipv4_addresses_of(std::span<const boost::asio::ip::address_v4> all);

// How long a browse looks: the asked milliseconds clamped to 100..5000, 1500 when absent.
std::chrono::milliseconds browse_wait(std::optional<std::uint64_t> ms);

// One address row of the browse answer.
struct PeerRow {
  std::string addr;
  std::uint16_t port = 0;
  std::string app;
};

// A service as the daemon resolved it.
struct ResolvedService {
  std::string full_name;
  std::vector<boost::asio::ip::address> addresses;
  std::uint16_t port = 0;
  std::optional<std::string> app;  // the TXT property "app"
};

// The rows one resolution gives: its addresses sorted, IPv6 link-local ones skipped.
std::vector<PeerRow> rows_of(const ResolvedService& service);

// Compact JSON with the keys in the order addr, port, app.
std::string rows_json(std::span<const PeerRow> rows);

// ASCII case-insensitive equality of two full names.
bool same_full_name(std::string_view a, std::string_view b);

}  // namespace live::net
