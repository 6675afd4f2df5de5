#pragma once

// What the host's relay link says and hears: the text messages, the binary peer records, the
// host events it reports, and the back-off between attempts.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "live/msg/bytes.h"
#include "live/msg/envelope.h"

namespace live::net {

inline constexpr std::string_view kRelayEndText = R"({"t":"end"})";
inline constexpr std::chrono::milliseconds kRelayFirstBackoff{500};
inline constexpr std::chrono::milliseconds kRelayLongestBackoff{30'000};
// How long the writer may take to flush after a connection ended before the link goes on.
inline constexpr std::chrono::seconds kRelayWriterDrain{2};
inline constexpr std::size_t kRelayLongestTicket = 256;
inline constexpr std::string_view kRelayEventKind = "relay";

// The relay's close codes that end the link for good.
bool is_final_relay_close(std::uint16_t code);

// The doubled wait, never beyond 30 s.
std::chrono::milliseconds next_relay_backoff(std::chrono::milliseconds backoff);

// The value of the member `key` of a relay text message (a JSON object): a text with its escapes
// read, or a bare literal (true, false, null, a number) as its text. None when the message is not
// a JSON object or has no such member, or the member is an object or an array.
std::optional<std::string> json_string_field(std::string_view text, std::string_view key);

// The JSON string literal of `text`: quote and backslash escaped, control bytes as \u00xx.
std::string json_quote(std::string_view text);

// {"t":"host","ticket":<quoted ticket>}
std::string relay_hello(std::string_view ticket);

enum class RelayKind : std::uint8_t { frame = 0, arrived = 1, left = 2 };

// One binary record: kind, the relay's peer id, and the payload (frames only).
struct RelayRecord {
  std::uint8_t kind = 0;
  std::uint32_t peer = 0;
  ByteView payload;
};
// None for a record shorter than its 5-byte head.
std::optional<RelayRecord> read_relay_record(ByteView message);
Bytes relay_record(RelayKind kind, std::uint32_t peer, ByteView payload = {});

// A "relay" host event: state first, then the entries in the order given.
using RelayEventEntry = std::pair<std::string_view, Value>;
Envelope relay_event(std::string_view state, std::vector<RelayEventEntry> entries = {});

}  // namespace live::net
