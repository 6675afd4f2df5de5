/*
 * Turns tags, room codes and addresses into the text and order that announcing and browsing use,
 * with no network access and no state kept between calls. A tag is either checked as given or
 * derived by hashing a room code, so two sides holding the same code reach the same tag. One
 * address comparison orders both the announced addresses and the browse rows.
 */
#include "live/net/mdns.h"

#include <sodium.h>

#include <algorithm>
#include <array>

#include "live/session/codes.h"
#include "util/ascii.h"

namespace live::net {
namespace {

bool is_code_symbol(char c) {
  return live::kCodeAlphabet.find(c) != std::string_view::npos;
}

// Hashes the prefix and then the room, and spells the first 40 digest bits as eight 5-bit symbols,
// highest bits first. Digest bytes 0xff, 0x00 give alphabet indexes 31 and 28 for the first two
// symbols. The mask allows indexes 0 to 31, so the alphabet needs at least 32 symbols.
std::string tag_of_room(std::string_view room) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(kRoomHashPrefix.data()),
                            kRoomHashPrefix.size());
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(room.data()),
                            room.size());
  crypto_hash_sha256_final(&state, digest.data());
  std::uint64_t bits = 0;
  for (int i = 0; i < 5; ++i) bits = (bits << 8) | digest[static_cast<std::size_t>(i)];
  std::string tag(8, '0');
  for (int i = 0; i < 8; ++i)
    tag[static_cast<std::size_t>(i)] = live::kCodeAlphabet[(bits >> (35 - 5 * i)) & 0x1f];
  return tag;
}

bool is_private_v4(const boost::asio::ip::address_v4& a) {
  const auto b = a.to_bytes();
  // The mask accepts second octets 16 to 31: 20 & 0xf0 is 16, while 32 & 0xf0 is 32.
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
}

bool is_announceable_v4(const boost::asio::ip::address_v4& a) {
  const auto b = a.to_bytes();
  if (b[0] == 127) return false;
  if (b[0] == 169 && b[1] == 254) return false;
  return !a.is_unspecified();
}

bool is_link_local_v6(const boost::asio::ip::address& a) {
  return a.is_v6() && a.to_v6().is_link_local();
}

}  // namespace

std::expected<std::string, std::string_view> canonical_tag(const std::optional<std::string>& tag,
                                                           const std::optional<std::string>& room) {
  // A room takes precedence, and a bad one is an error even if a usable tag came along.
  // Upper-casing before the hash makes the tag independent of the typed case.
  if (room) {
    const std::string code = util::ascii_uppercase(*room);
    if (!is_room_code(code)) return std::unexpected(kBadRoom);
    return tag_of_room(code);
  }
  // An absent tag becomes an empty text, which the length check refuses.
  std::string text = util::ascii_uppercase(tag.value_or(std::string{}));
  if ((text.size() != 2 && text.size() != 8) || !std::ranges::all_of(text, is_code_symbol))
    return std::unexpected(kBadTag);
  return text;
}

std::string hex_string(std::span<const std::uint8_t> bytes) {
  // sodium_bin2hex also writes a terminating NUL: four bytes need nine characters, and pop_back
  // leaves eight.
  std::string out(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
  out.pop_back();
  return out;
}

std::string announcement_host_name(std::span<const std::uint8_t, 4> random) {
  return std::string(kHostNamePrefix) + hex_string(random) + std::string(kHostNameSuffix);
}

bool compare_peer_addresses(const boost::asio::ip::address& a, const boost::asio::ip::address& b) {
  if (a.is_v4() != b.is_v4()) return a.is_v4();
  if (a.is_v4()) {
    const bool pa = is_private_v4(a.to_v4());
    const bool pb = is_private_v4(b.to_v4());
    if (pa != pb) return pa;
    return a.to_v4().to_bytes() < b.to_v4().to_bytes();
  }
  return a.to_v6().to_bytes() < b.to_v6().to_bytes();
}

std::vector<std::string> lan_ipv4_addresses_of(std::span<const boost::asio::ip::address_v4> all) {
  std::vector<boost::asio::ip::address> kept;
  for (const auto& a : all)
    if (is_announceable_v4(a)) kept.emplace_back(a);
  std::ranges::sort(kept, compare_peer_addresses);
  // std::unique drops only neighbouring repeats, so the sort has to come first.
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  std::vector<std::string> out;
  out.reserve(kept.size());
  for (const auto& a : kept) out.push_back(a.to_string());
  return out;
}

std::chrono::milliseconds browse_wait(std::optional<std::uint64_t> ms) {
  if (!ms) return kBrowseWaitDefault;
  const auto longest = static_cast<std::uint64_t>(kBrowseWaitLongest.count());
  const auto shortest = static_cast<std::uint64_t>(kBrowseWaitShortest.count());
  // Clamping while still unsigned keeps a huge request from overflowing the signed duration; 0
  // becomes 100 ms and 9000 becomes 5000 ms.
  return std::chrono::milliseconds(std::clamp(*ms, shortest, longest));
}

std::vector<PeerRow> rows_of(const ResolvedService& service) {
  std::vector<boost::asio::ip::address> addresses = service.addresses;
  std::ranges::sort(addresses, compare_peer_addresses);
  std::vector<PeerRow> rows;
  for (const auto& a : addresses) {
    if (is_link_local_v6(a)) continue;
    rows.push_back({a.to_string(), service.port, service.app.value_or(std::string{})});
  }
  return rows;
}

std::string rows_json(std::span<const PeerRow> rows) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& row : rows)
    out.push_back({{"addr", row.addr}, {"port", row.port}, {"app", row.app}});
  // The app text can come from another host's TXT record; invalid UTF-8 in it is replaced, where
  // the default handler would throw.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool same_full_name(std::string_view a, std::string_view b) {
  return util::equals_ignoring_ascii_case(a, b);
}

}  // namespace live::net
