/*
 * Converts between the relay's wire formats and the values the link works with, and computes its
 * reconnect waits. Binary records are built and split around one 5-byte head, so the writing and
 * reading sides must change together. The functions keep no state between calls.
 */
#include "live/net/relay_wire.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace live::net {

bool is_final_relay_close(std::uint16_t code) {
  return code == 4004 || code == 4005 || code == 4401;
}

std::chrono::milliseconds next_relay_backoff(std::chrono::milliseconds backoff) {
  // A wait of 16 s doubles to 32 s and is cut to 30 s.
  return std::min(backoff * 2, kRelayLongestBackoff);
}

std::optional<std::string> json_string_field(std::string_view text, std::string_view key) {
  // With exceptions turned off, malformed text gives a discarded value, which then fails the
  // object check.
  const auto message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object()) return std::nullopt;
  const auto found = message.find(key);
  if (found == message.end() || found->is_structured()) return std::nullopt;
  if (found->is_string()) return found->get<std::string>();
  return found->dump();  // true, false, null and numbers as their literal text
}

std::string json_quote(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[7];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      out += escaped;
    } else {
      // Bytes from 0x80 up, as in UTF-8, pass unchanged because the unsigned cast keeps them from
      // looking negative.
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string relay_hello(std::string_view ticket) {
  return R"({"t":"host","ticket":)" + json_quote(ticket) + "}";
}

std::optional<RelayRecord> read_relay_record(ByteView message) {
  if (message.size() < 5) return std::nullopt;
  // Most significant byte first: 00 00 01 02 is peer 258.
  const std::uint32_t peer = (std::uint32_t{message[1]} << 24) | (std::uint32_t{message[2]} << 16) |
                             (std::uint32_t{message[3]} << 8) | std::uint32_t{message[4]};
  // The payload is a view into the message, valid only while its buffer is. The kind is not
  // checked here.
  return RelayRecord{message[0], peer, message.subspan(5)};
}

Bytes relay_record(RelayKind kind, std::uint32_t peer, ByteView payload) {
  Bytes out;
  out.reserve(5 + payload.size());
  out.push_back(static_cast<std::uint8_t>(kind));
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(peer >> shift));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Envelope relay_event(std::string_view state, std::vector<RelayEventEntry> entries) {
  Map body;
  body.reserve(entries.size() + 1);
  body.emplace_back(Value(std::string("state")), Value(std::string(state)));
  for (auto& [key, value] : entries) body.emplace_back(Value(std::string(key)), std::move(value));
  Envelope event = new_envelope(kRelayEventKind);
  event.b = Value::map(std::move(body));
  return event;
}

}  // namespace live::net
