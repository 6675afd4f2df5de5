#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "live/msg/bytes.h"
#include "live/msg/value.h"

namespace live {

// Every live message, in both directions. On the wire it is a MessagePack map of its non-default
// fields under one-character keys, in the order t, s, c, n, q, b; readers also take the array form
// (the fields by position). The pages' own live client speaks the same form.
struct Envelope {
  std::string t;        // the message kind; required
  std::string s;        // a text carried unchanged (the session id in "welcome")
  std::uint32_t c = 0;  // a client id
  std::uint64_t n = 0;  // the sender's own number
  std::uint64_t q = 0;  // the session's sequence number
  Value b;              // the body; nil when there is none

  bool operator==(const Envelope&) const = default;
};

inline constexpr std::size_t kEnvelopeFields = 6;
inline constexpr std::string_view kEnvelopeName = "struct Envelope";
inline constexpr std::string_view kEnvelopeArrayExpectation = "struct Envelope with 6 elements";
// Every decoding error starts with this; the session server closes the connection with the text.
inline constexpr std::string_view kBadFramePrefix = "bad frame: ";
inline constexpr std::string_view kTrailingBytesError = "bad frame: trailing bytes";
// A message longer than any that is read at all.
inline constexpr std::string_view kTooLargeError = "bad frame: too large";
// The process stops with this when the writer fails, which only a broken invariant can cause.
inline constexpr std::string_view kEnvelopeEncodesMessage = "envelope encodes";

struct EnvelopeError {
  std::string text;
  bool operator==(const EnvelopeError&) const = default;
};

// An envelope of that kind with every other field at its default.
Envelope new_envelope(std::string_view kind);

Bytes encode_envelope(const Envelope& envelope);
// Appends the encoding to `out`, whose capacity a caller that encodes often can reuse.
void encode_envelope_into(const Envelope& envelope, Bytes& out);

// The whole input must be one envelope; errors are "bad frame: " texts.
std::expected<Envelope, EnvelopeError> decode_envelope(ByteView input);

// Reading an envelope out of a MessagePack byte string, one element per byte. The first element
// would have to be a text, so this always refuses; the text is the reader's, without the
// "bad frame: " prefix.
std::expected<Envelope, std::string> read_envelope_seq(ByteView bytes);

// Body lookups. Only entries whose key is a valid text count, compared byte for byte, and only the
// first entry with the key is ever looked at: a wrong type there is an answer of none even when a
// later duplicate has the right type.
const Value* map_get(const Value& body, std::string_view key);
std::optional<std::string_view> map_get_str(const Value& body, std::string_view key);
std::optional<std::uint64_t> map_get_u64(const Value& body, std::string_view key);
std::span<const Value> map_get_array(const Value& body, std::string_view key);

}  // namespace live
