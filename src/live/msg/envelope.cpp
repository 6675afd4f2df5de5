/*
 * Converts envelopes to and from MessagePack. Encoding writes a map that leaves out fields at
 * their default value, apart from the text field "t", which is written every time. Decoding
 * accepts a map keyed by one-character names or an array in field order; both read a value at a
 * time and store it through set_field, which checks its type. The first refusal ends the decoding
 * and travels up as text, and decode_envelope puts the bad-frame prefix before it.
 */
#include "live/msg/envelope.h"

#include <msgpuck.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <limits>

#include "live/msg/msgpack.h"
#include "util/fatal.h"

namespace live {
namespace {

// Wire keys in field order; the field index is the position in this text and in the array form.
constexpr std::string_view kFieldKeys = "tscnqb";
// These values index kFieldKeys and the seen flags, and are the positions in the array form, so
// the order here must match the key text: kN is 3, and character 3 is "n".
enum Field : std::size_t { kT, kS, kC, kN, kQ, kB };

// The top-level map or array opens one level, so the fields have one less to spend.
constexpr std::size_t kFieldDepth = msgpack::kMaxDepth - 1;

// ---- encoding ---------------------------------------------------------------------------------

void put_text(Bytes& out, std::string_view text) {
  // Without this check the cast below would cut the length down, and the header would disagree
  // with the text.
  if (text.size() > std::numeric_limits<std::uint32_t>::max())
    util::stop_process(kEnvelopeEncodesMessage);
  const auto length = static_cast<std::uint32_t>(text.size());
  // The buffer grows first and the bytes are written in place; the pointer is taken after the
  // resize, which may move the storage.
  const std::size_t old = out.size();
  out.resize(old + mp_sizeof_str(length));
  mp_encode_str(reinterpret_cast<char*>(out.data() + old), text.data(), length);
}

void put_uint(Bytes& out, std::uint64_t number) {
  const std::size_t old = out.size();
  out.resize(old + mp_sizeof_uint(number));
  mp_encode_uint(reinterpret_cast<char*>(out.data() + old), number);
}

void put_key(Bytes& out, Field field) {
  put_text(out, kFieldKeys.substr(field, 1));
}

// ---- decoding ---------------------------------------------------------------------------------

using Refusal = std::string;

std::string number_text(auto number) {
  // 64 characters hold any 64-bit integer or shortest-form double, so the conversion's error code
  // is not looked at.
  std::array<char, 64> buf{};
  const auto end = std::to_chars(buf.data(), buf.data() + buf.size(), number).ptr;
  return std::string(buf.data(), end);
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    // Where char is signed, bytes from 0x80 up would compare as negative and be escaped as control
    // characters.
    const auto byte = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (byte < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

// What was found instead of what a field wanted, in the reader's words.
std::string found(const Value& v) {
  using Kind = Value::Kind;
  switch (v.kind()) {
    case Kind::nil:
      return "nil";
    case Kind::boolean:
      return *v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::unsigned_int:
      return "integer `" + number_text(*v.as_u64()) + "`";
    case Kind::negative_int:
      return "integer `" + number_text(*v.as_i64()) + "`";
    case Kind::f32:
      return "floating point `" + number_text(*v.as_f32()) + "`";
    case Kind::f64:
      return "floating point `" + number_text(*v.as_f64()) + "`";
    case Kind::str:
      // A string whose bytes are not valid UTF-8 yields no text and falls to the next line.
      if (const auto text = v.as_str()) return "string " + quoted(*text);
      return "string with invalid UTF-8";
    case Kind::bin:
      return "byte array";
    case Kind::array:
      return "sequence";
    case Kind::map:
      return "map";
    case Kind::ext:
      return "extension";
  }
  return "value";
}

Refusal invalid_type(const Value& v, std::string_view expected) {
  return "invalid type: " + found(v) + ", expected " + std::string(expected);
}

Refusal invalid_length(std::size_t length) {
  return "invalid length " + number_text(length) + ", expected " +
         std::string(kEnvelopeArrayExpectation);
}

Refusal field_message(std::string_view what, Field field) {
  return std::string(what) + " `" + std::string(kFieldKeys.substr(field, 1)) + "`";
}

Refusal reader_fault(const msgpack::DecodeError& error) {
  return std::string(msgpack::describe(error.fault));
}

std::optional<Refusal> set_text(std::string& slot, const Value& v) {
  if (const auto text = v.as_str()) {
    slot = *text;
    return std::nullopt;
  }
  return invalid_type(v, "a string");
}

std::optional<Refusal> set_number(std::uint64_t& slot, const Value& v, std::uint64_t max,
                                  std::string_view expected) {
  const auto number = v.as_u64();
  if (number && *number <= max) {
    slot = *number;
    return std::nullopt;
  }
  // An integer outside the range is an invalid value, anything else an invalid type: for a u32,
  // 4294967296 and -1 get the first message, a string or a float the second.
  if (number || v.kind() == Value::Kind::negative_int)
    return "invalid value: " + found(v) + ", expected " + std::string(expected);
  return invalid_type(v, expected);
}

std::optional<Refusal> set_field(Envelope& e, Field field, Value v) {
  switch (field) {
    case kT:
      return set_text(e.t, v);
    case kS:
      return set_text(e.s, v);
    case kC: {
      // Read through a 64-bit slot because set_number stores that width; its limit makes the
      // narrowing below exact, and after a refusal the slot is still 0.
      std::uint64_t c = 0;
      auto refusal = set_number(c, v, std::numeric_limits<std::uint32_t>::max(), "u32");
      e.c = static_cast<std::uint32_t>(c);
      return refusal;
    }
    case kN:
      return set_number(e.n, v, std::numeric_limits<std::uint64_t>::max(), "u64");
    case kQ:
      return set_number(e.q, v, std::numeric_limits<std::uint64_t>::max(), "u64");
    case kB:
      // The body may be of any kind, nil included, so nothing is checked.
      e.b = std::move(v);
      return std::nullopt;
  }
  return std::nullopt;
}

// The field a map key names: a one-character text or a one-byte binary. Anything else names no
// field and its entry is passed over.
std::optional<Field> field_of(const Value& key) {
  std::optional<char> name;
  if (const auto text = key.str_bytes(); text && text->size() == 1) name = (*text)[0];
  if (const auto bytes = key.as_bin(); bytes && bytes->size() == 1)
    name = static_cast<char>((*bytes)[0]);
  if (!name) return std::nullopt;
  // "t" gives 0 and "b" gives 5, while a character outside the key text names no field.
  const auto index = kFieldKeys.find(*name);
  if (index == std::string_view::npos) return std::nullopt;
  return static_cast<Field>(index);
}

std::expected<Envelope, Refusal> read_map_form(msgpack::Reader& reader) {
  const auto count = reader.read_container_header();
  if (!count) return std::unexpected(reader_fault(count.error()));
  Envelope e;
  std::array<bool, kEnvelopeFields> seen{};
  for (std::uint32_t k = 0; k < *count; ++k) {
    // A key may be any value, even a nested one; field_of then decides whether it names a field.
    auto key = reader.read(kFieldDepth);
    if (!key) return std::unexpected(reader_fault(key.error()));
    const auto field = field_of(*key);
    if (!field) {
      // The value of an unknown key still has to be consumed, or the next turn would read it as a
      // key.
      if (auto skipped = reader.skip(kFieldDepth); !skipped)
        return std::unexpected(reader_fault(skipped.error()));
      continue;
    }
    // Only known fields are tracked, so unknown keys may repeat. A binary key and a text key for
    // the same field count as duplicates.
    if (seen[*field]) return std::unexpected(field_message("duplicate field", *field));
    seen[*field] = true;
    auto value = reader.read(kFieldDepth);
    if (!value) return std::unexpected(reader_fault(value.error()));
    if (auto refusal = set_field(e, *field, std::move(*value))) return std::unexpected(*refusal);
  }
  // Only "t" is required; absent fields keep the defaults of a new Envelope.
  if (!seen[kT]) return std::unexpected(field_message("missing field", kT));
  return e;
}

std::expected<Envelope, Refusal> read_array_form(msgpack::Reader& reader) {
  const auto count = reader.read_container_header();
  if (!count) return std::unexpected(reader_fault(count.error()));
  // Position decides the field, so a short array fills the leading ones: two items set t and s. An
  // empty array would lack t, and more items than fields would index past the last one.
  if (*count == 0 || *count > kEnvelopeFields) return std::unexpected(invalid_length(*count));
  Envelope e;
  for (std::uint32_t k = 0; k < *count; ++k) {
    auto value = reader.read(kFieldDepth);
    if (!value) return std::unexpected(reader_fault(value.error()));
    if (auto refusal = set_field(e, static_cast<Field>(k), std::move(*value)))
      return std::unexpected(*refusal);
  }
  return e;
}

std::expected<Envelope, Refusal> read_envelope(msgpack::Reader& reader) {
  const auto kind = reader.peek_kind();
  if (kind == Value::Kind::map) return read_map_form(reader);
  if (kind == Value::Kind::array) return read_array_form(reader);
  // Read the value whole, to describe it or to reach the fault it holds.
  auto value = reader.read();
  if (!value) return std::unexpected(reader_fault(value.error()));
  // A top-level binary is treated as a sequence of numbers, which is refused whatever it holds.
  if (const auto bytes = value->as_bin()) return read_envelope_seq(*bytes);
  return std::unexpected(invalid_type(*value, kEnvelopeName));
}

}  // namespace

Envelope new_envelope(std::string_view kind) {
  Envelope e;
  e.t = kind;
  return e;
}

Bytes encode_envelope(const Envelope& e) {
  Bytes out;
  // Only a starting capacity; a body or large numbers can still make the buffer grow.
  out.reserve(16 + e.t.size() + e.s.size());
  encode_envelope_into(e, out);
  return out;
}

// Appends to the buffer and leaves what it already holds in place.
void encode_envelope_into(const Envelope& e, Bytes& out) {
  const bool has_s = !e.s.empty();
  const bool has_body = !e.b.is_nil();
  // Each condition adds 0 or 1 and must match its branch below, or the header would announce the
  // wrong number of entries. With t, c and a body the count is 3 and the header byte 0x83.
  const std::uint32_t count = 1 + has_s + (e.c != 0) + (e.n != 0) + (e.q != 0) + has_body;

  out.push_back(static_cast<std::uint8_t>(0x80 | count));  // fixmap: at most 6 entries
  put_key(out, kT);
  put_text(out, e.t);
  if (has_s) {
    put_key(out, kS);
    put_text(out, e.s);
  }
  if (e.c != 0) {
    put_key(out, kC);
    put_uint(out, e.c);
  }
  if (e.n != 0) {
    put_key(out, kN);
    put_uint(out, e.n);
  }
  if (e.q != 0) {
    put_key(out, kQ);
    put_uint(out, e.q);
  }
  if (has_body) {
    put_key(out, kB);
    // There is no error to return from here, so a body that cannot be encoded stops the process.
    if (!msgpack::encode_into(e.b, out)) util::stop_process(kEnvelopeEncodesMessage);
  }
}

std::expected<Envelope, std::string> read_envelope_seq(ByteView bytes) {
  if (bytes.empty()) return std::unexpected(invalid_length(0));
  // The first byte would have to be the text field "t", and a number is not a string, so no input
  // succeeds.
  return std::unexpected(invalid_type(Value(bytes[0]), "a string"));
}

std::expected<Envelope, EnvelopeError> decode_envelope(ByteView input) {
  msgpack::Reader reader(input);
  auto envelope = read_envelope(reader);
  if (!envelope)
    return std::unexpected(EnvelopeError{std::string(kBadFramePrefix) + envelope.error()});
  // Looked at only after a whole envelope was read, so a fault inside it is reported ahead of
  // extra bytes.
  if (!reader.at_end()) return std::unexpected(EnvelopeError{std::string(kTrailingBytesError)});
  return std::move(*envelope);
}

const Value* map_get(const Value& body, std::string_view key) {
  return body.get(key);
}

std::optional<std::string_view> map_get_str(const Value& body, std::string_view key) {
  const Value* v = body.get(key);
  // A missing key and a value of another kind give the same empty answer.
  return v ? v->as_str() : std::nullopt;
}

std::optional<std::uint64_t> map_get_u64(const Value& body, std::string_view key) {
  const Value* v = body.get(key);
  return v ? v->as_u64() : std::nullopt;
}

std::span<const Value> map_get_array(const Value& body, std::string_view key) {
  const Value* v = body.get(key);
  const Array* items = v ? v->as_array() : nullptr;
  // Callers cannot tell a missing key or another kind from an empty array. Otherwise the span
  // refers to the array inside the body, which must outlive it.
  if (items == nullptr) return {};
  return *items;
}

}  // namespace live
