#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "live/msg/bytes.h"
#include "live/msg/value.h"

// MessagePack for live values, on msgpuck. The reader is meant for bytes from the network: it
// never trusts a length or a count further than the input that is left, and it stops at a fixed
// nesting depth so that hostile input can neither allocate nor recurse without bound.
namespace live::msgpack {

// Containers nested this deep are read; one level more is refused.
inline constexpr std::size_t kMaxDepth = 1024;

enum class DecodeFault : std::uint8_t {
  unexpected_end,  // empty or truncated input, or a length or count larger than what is left
  reserved_byte,   // 0xc1, which MessagePack never uses
  too_deep,        // containers nested deeper than the depth allowed
  trailing_bytes,  // input left after the one value
};

struct DecodeError {
  DecodeFault fault;
  std::size_t offset;  // where the fault was found
  bool operator==(const DecodeError&) const = default;
};

// The reader's description of a fault, as it appears in error texts.
std::string_view describe(DecodeFault fault);

// Shortest forms throughout; f32/f64, str/bin and extensions are written as the value holds them.
Bytes encode(const Value& value);
// Appends to `out`. False (with `out` unspecified) when a text, byte string, extension, array or
// map is longer than MessagePack can describe (2^32 - 1).
[[nodiscard]] bool encode_into(const Value& value, Bytes& out);

// Exactly one value filling the whole input.
std::expected<Value, DecodeError> decode(ByteView input);

struct Prefix {
  Value value;
  std::size_t used = 0;  // bytes of the input that the value took
};
// One value from the start of the input; what follows it is left to the caller.
std::expected<Prefix, DecodeError> decode_prefix(ByteView input);

// Step-by-step reading, for decoders that read a record out of a map or an array themselves.
// Every call that fails leaves the position unspecified; the reader is then done.
class Reader {
 public:
  explicit Reader(ByteView input) : input_(input), reserve_budget_(input.size()) {}

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return input_.size() - pos_; }
  bool at_end() const { return pos_ == input_.size(); }

  // The kind of the next value, from its first bytes; none at the end, at the reserved byte, or
  // when a signed integer is cut short before its sign.
  std::optional<Value::Kind> peek_kind() const;

  // One whole value. `depth` is how many container levels it may still open.
  std::expected<Value, DecodeError> read(std::size_t depth = kMaxDepth);
  // Steps over one whole value without building it.
  std::expected<void, DecodeError> skip(std::size_t depth = kMaxDepth);
  // The element count of an array header, or the entry count of a map header (the next value
  // must be one). The count is already checked against the input that is left.
  std::expected<std::uint32_t, DecodeError> read_container_header();

 private:
  struct Header;
  std::expected<Header, DecodeError> read_header();
  std::expected<void, DecodeError> walk(std::size_t depth, Value* out);

  // Room reserved ahead for the items of the arrays and maps read so far. A count in a header is
  // only a claim: memory for items is reserved up front only while the total stays within the
  // input's own size, so forged counts in nested headers cannot reserve dozens of times the input.
  // Beyond that, containers grow with the items that actually arrive.
  template <typename Items>
  void reserve_for(Items& items, std::uint32_t count);

  ByteView input_;
  std::size_t pos_ = 0;
  std::size_t reserve_budget_ = 0;
};

}  // namespace live::msgpack
