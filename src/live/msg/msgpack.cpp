/*
 * Turns Value trees into MessagePack bytes and back. Writing recurses through encode_into, which
 * puts each header and then its payload at the end of one shared buffer. Reading rests on
 * Reader::read_header, which checks that a header and what it announces fit in the input before
 * moving the position past it; walk then takes the payload or recurses into the items. read and
 * skip both run walk, so they accept the same input, and decode is decode_prefix plus a check that
 * nothing is left over.
 */
#include "live/msg/msgpack.h"

#include <msgpuck.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "util/fatal.h"

namespace live::msgpack {
namespace {

// Sizes are compared with this before they are narrowed to 32 bits; a cast without the check would
// drop high bits and write a header that disagrees with its payload.
constexpr std::uint64_t kMaxLength = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint8_t kReservedByte = 0xc1;

// Bytes from the first byte of a value up to its payload (or its end, for fixed-size scalars).
// msgpuck's own size checks assert on some truncated inputs, so the reader checks these itself
// before letting msgpuck decode a header. 0 for the reserved byte.
std::size_t header_size(std::uint8_t first) {
  // Text bytes of a fixstr are not counted: 0xa3 gives 1, and its three bytes are left to the
  // length check in read_header.
  if (first <= 0xbf || first >= 0xe0)
    return 1;  // fixint, fixmap, fixarray, fixstr, negative fixint
  switch (first) {
    case 0xc0:  // nil
    case 0xc2:  // false
    case 0xc3:  // true
      return 1;
    case 0xc4:  // bin8
    case 0xcc:  // uint8
    case 0xd0:  // int8
    case 0xd9:  // str8
    // Marker and type byte; the extension's data is not counted.
    case 0xd4:  // fixext1
    case 0xd5:  // fixext2
    case 0xd6:  // fixext4
    case 0xd7:  // fixext8
    case 0xd8:  // fixext16
      return 2;
    case 0xc5:  // bin16
    case 0xcd:  // uint16
    case 0xd1:  // int16
    case 0xda:  // str16
    case 0xdc:  // array16
    case 0xde:  // map16
    case 0xc7:  // ext8: length, type
      return 3;
    case 0xc8:  // ext16
      return 4;
    case 0xc6:  // bin32
    case 0xca:  // float32
    case 0xce:  // uint32
    case 0xd2:  // int32
    case 0xdb:  // str32
    case 0xdd:  // array32
    case 0xdf:  // map32
      return 5;
    case 0xc9:  // ext32
      return 6;
    case 0xcb:  // float64
    case 0xcf:  // uint64
    case 0xd3:  // int64
      return 9;
    default:
      return 0;
  }
}

// The pointer holds only until the buffer next grows, so callers fill the new room at once.
// msgpuck's writers do not check for room, so the size asked for must cover what they write.
char* grow(Bytes& out, std::size_t size) {
  const std::size_t old = out.size();
  out.resize(old + size);
  return reinterpret_cast<char*>(out.data() + old);
}

// The bytes after a header. An empty value may have no storage at all (a null pointer), which
// must never reach memcpy.
void append(Bytes& out, const void* data, std::size_t size) {
  if (size == 0) return;
  std::memcpy(grow(out, size), data, size);
}

// Writes marker, length and type, leaving the data to the caller. Lengths 1, 2, 4, 8 and 16 have
// markers of their own that save the length field; 0 has none and takes the ext8 form.
void put_ext_header(Bytes& out, std::int8_t type, std::uint32_t length) {
  switch (length) {
    case 1:
    case 2:
    case 4:
    case 8:
    case 16: {
      // For a power of two, the count of trailing zero bits is its exponent: 8 gives 3, hence
      // 0xd7. read_header reverses this with a shift.
      const std::uint8_t marker = static_cast<std::uint8_t>(0xd4 + std::countr_zero(length));
      char* p = grow(out, 2);
      p = mp_store_u8(p, marker);
      mp_store_u8(p, static_cast<std::uint8_t>(type));
      return;
    }
    default:
      break;
  }
  // The narrowest length field that fits: 3 becomes c7 03 and the type, 300 becomes c8 01 2c and
  // the type.
  if (length <= std::numeric_limits<std::uint8_t>::max()) {
    char* p = grow(out, 3);
    p = mp_store_u8(p, 0xc7);
    p = mp_store_u8(p, static_cast<std::uint8_t>(length));
    mp_store_u8(p, static_cast<std::uint8_t>(type));
  } else if (length <= std::numeric_limits<std::uint16_t>::max()) {
    char* p = grow(out, 4);
    p = mp_store_u8(p, 0xc8);
    p = mp_store_u16(p, static_cast<std::uint16_t>(length));
    mp_store_u8(p, static_cast<std::uint8_t>(type));
  } else {
    char* p = grow(out, 6);
    p = mp_store_u8(p, 0xc9);
    p = mp_store_u32(p, length);
    mp_store_u8(p, static_cast<std::uint8_t>(type));
  }
}

}  // namespace

// The depth text spells out the value of kMaxDepth, so the two have to change together.
std::string_view describe(DecodeFault fault) {
  switch (fault) {
    case DecodeFault::unexpected_end:
      return "unexpected end of input";
    case DecodeFault::reserved_byte:
      return "reserved byte 0xc1";
    case DecodeFault::too_deep:
      return "nesting deeper than 1024 levels";
    case DecodeFault::trailing_bytes:
      return "trailing bytes";
  }
  return "unknown fault";
}

// The kind picks the accessor in each case, so the optionals and pointers dereferenced below hold
// a value. A failure deep inside returns through every level and leaves the bytes already written
// in the buffer.
bool encode_into(const Value& value, Bytes& out) {
  using Kind = Value::Kind;
  switch (value.kind()) {
    case Kind::nil:
      mp_encode_nil(grow(out, 1));
      return true;
    case Kind::boolean:
      mp_encode_bool(grow(out, 1), *value.as_bool());
      return true;
    case Kind::unsigned_int: {
      // The size depends on the number: 127 takes one byte, 128 two and 300 three.
      const std::uint64_t u = *value.as_u64();
      mp_encode_uint(grow(out, mp_sizeof_uint(u)), u);
      return true;
    }
    case Kind::negative_int: {
      // mp_encode_int accepts only negative numbers, which holds because Value's integer
      // constructor stores the others as unsigned.
      const std::int64_t i = *value.as_i64();
      mp_encode_int(grow(out, mp_sizeof_int(i)), i);
      return true;
    }
    case Kind::f32:
      mp_encode_float(grow(out, mp_sizeof_float(0)), *value.as_f32());
      return true;
    case Kind::f64:
      mp_encode_double(grow(out, mp_sizeof_double(0)), *value.as_f64());
      return true;
    case Kind::str: {
      // as_str would be empty for a str that is not valid UTF-8; str_bytes lets such a value be
      // written back unchanged.
      const std::string_view text = *value.str_bytes();
      if (text.size() > kMaxLength) return false;
      const auto length = static_cast<std::uint32_t>(text.size());
      mp_encode_strl(grow(out, mp_sizeof_strl(length)), length);
      append(out, text.data(), length);
      return true;
    }
    case Kind::bin: {
      const ByteView bytes = *value.as_bin();
      if (bytes.size() > kMaxLength) return false;
      const auto length = static_cast<std::uint32_t>(bytes.size());
      mp_encode_binl(grow(out, mp_sizeof_binl(length)), length);
      append(out, bytes.data(), length);
      return true;
    }
    case Kind::array: {
      const Array& items = *value.as_array();
      if (items.size() > kMaxLength) return false;
      const auto count = static_cast<std::uint32_t>(items.size());
      mp_encode_array(grow(out, mp_sizeof_array(count)), count);
      // MessagePack has no end marker, so exactly as many items as the header announced must
      // follow.
      for (const Value& item : items)
        if (!encode_into(item, out)) return false;
      return true;
    }
    case Kind::map: {
      const Map& entries = *value.as_map();
      if (entries.size() > kMaxLength) return false;
      const auto count = static_cast<std::uint32_t>(entries.size());
      mp_encode_map(grow(out, mp_sizeof_map(count)), count);
      for (const auto& [key, item] : entries)
        if (!encode_into(key, out) || !encode_into(item, out)) return false;
      return true;
    }
    case Kind::ext: {
      const Ext& ext = *value.as_ext();
      if (ext.data.size() > kMaxLength) return false;
      put_ext_header(out, ext.type, static_cast<std::uint32_t>(ext.data.size()));
      out.insert(out.end(), ext.data.begin(), ext.data.end());
      return true;
    }
  }
  // Reached when the kind is none of the enumerators, as for a variant left without a value by an
  // exception.
  return false;
}

Bytes encode(const Value& value) {
  Bytes out;
  if (!encode_into(value, out)) util::stop_process("value too large for MessagePack");
  return out;
}

// For the bytes 01 02 this gives the value 1 with one byte used; decode would refuse the same
// input with trailing_bytes at offset 1.
std::expected<Prefix, DecodeError> decode_prefix(ByteView input) {
  Reader reader(input);
  auto value = reader.read();
  if (!value) return std::unexpected(value.error());
  return Prefix{std::move(*value), reader.position()};
}

std::expected<Value, DecodeError> decode(ByteView input) {
  auto prefix = decode_prefix(input);
  if (!prefix) return std::unexpected(prefix.error());
  if (prefix->used != input.size())
    return std::unexpected(DecodeError{DecodeFault::trailing_bytes, prefix->used});
  // Without the move, returning a member would copy the whole tree.
  return std::move(prefix->value);
}

// ---- Reader ---------------------------------------------------------------------------------

struct Reader::Header {
  // Says which of the fields below were filled in; the others keep their defaults.
  Value::Kind kind = Value::Kind::nil;
  // Offset of the marker, kept because the position has moved on by the time walk reports
  // too_deep.
  std::size_t start = 0;
  bool boolean = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  float f = 0;
  double d = 0;
  std::uint32_t length = 0;  // payload bytes of str, bin, ext; items of array; entries of map
  std::int8_t ext_type = 0;
};

// Consumes nothing and looks at two bytes at most, so a kind given here does not promise that the
// read will succeed.
std::optional<Value::Kind> Reader::peek_kind() const {
  if (at_end() || input_[pos_] == kReservedByte) return std::nullopt;
  switch (mp_typeof(static_cast<char>(input_[pos_]))) {
    case MP_NIL:
      return Value::Kind::nil;
    case MP_BOOL:
      return Value::Kind::boolean;
    case MP_UINT:
      return Value::Kind::unsigned_int;
    case MP_INT: {
      // The int8..int64 forms may hold non-negative numbers, which are unsigned to us: the sign
      // is the top bit of the first (most significant) payload byte.
      if (input_[pos_] >= 0xe0) return Value::Kind::negative_int;
      // For example d0 05 is unsigned and d0 fb negative, the same answer read_header gets from
      // the decoded number.
      if (remaining() < 2) return std::nullopt;
      return (input_[pos_ + 1] & 0x80) != 0 ? Value::Kind::negative_int : Value::Kind::unsigned_int;
    }
    case MP_FLOAT:
      return Value::Kind::f32;
    case MP_DOUBLE:
      return Value::Kind::f64;
    case MP_STR:
      return Value::Kind::str;
    case MP_BIN:
      return Value::Kind::bin;
    case MP_ARRAY:
      return Value::Kind::array;
    case MP_MAP:
      return Value::Kind::map;
    case MP_EXT:
      return Value::Kind::ext;
  }
  return std::nullopt;
}

// On success the position is at the payload or the first item. Truncation is reported at the end
// of the input, not at the header that ran short.
std::expected<Reader::Header, DecodeError> Reader::read_header() {
  const auto truncated = [this] {
    return std::unexpected(DecodeError{DecodeFault::unexpected_end, input_.size()});
  };
  if (at_end()) return truncated();
  const std::uint8_t first = input_[pos_];
  // Must come before the size check: header_size gives 0 for this byte, which would pass as enough
  // input.
  if (first == kReservedByte) return std::unexpected(DecodeError{DecodeFault::reserved_byte, pos_});
  const std::size_t size = header_size(first);
  if (remaining() < size) return truncated();

  Header h;
  h.start = pos_;
  // A local cursor for msgpuck to advance; the reader's own position moves by the header size
  // further down.
  const char* p = reinterpret_cast<const char*>(input_.data() + pos_);
  switch (mp_typeof(static_cast<char>(first))) {
    case MP_NIL:
      h.kind = Value::Kind::nil;
      break;
    case MP_BOOL:
      h.kind = Value::Kind::boolean;
      h.boolean = mp_decode_bool(&p);
      break;
    case MP_UINT:
      h.kind = Value::Kind::unsigned_int;
      h.u = mp_decode_uint(&p);
      break;
    case MP_INT:
      // A non-negative number in a signed form is stored as unsigned, so d0 05 equals a plain 05
      // and is written back as that one byte.
      h.i = mp_decode_int(&p);
      if (h.i < 0) {
        h.kind = Value::Kind::negative_int;
      } else {
        h.kind = Value::Kind::unsigned_int;
        h.u = static_cast<std::uint64_t>(h.i);
      }
      break;
    case MP_FLOAT:
      h.kind = Value::Kind::f32;
      h.f = mp_decode_float(&p);
      break;
    case MP_DOUBLE:
      h.kind = Value::Kind::f64;
      h.d = mp_decode_double(&p);
      break;
    case MP_STR:
      h.kind = Value::Kind::str;
      h.length = mp_decode_strl(&p);
      break;
    case MP_BIN:
      h.kind = Value::Kind::bin;
      h.length = mp_decode_binl(&p);
      break;
    case MP_ARRAY:
      h.kind = Value::Kind::array;
      h.length = mp_decode_array(&p);
      break;
    case MP_MAP:
      h.kind = Value::Kind::map;
      h.length = mp_decode_map(&p);
      break;
    case MP_EXT: {
      // msgpuck has no extension decoder; the layout is marker, [length], type.
      h.kind = Value::Kind::ext;
      const char* q = p + 1;
      if (first >= 0xd4 && first <= 0xd8) {
        // 0xd6 gives 1 shifted by 2, a length of 4.
        h.length = 1u << (first - 0xd4);
      } else if (first == 0xc7) {
        h.length = mp_load_u8(&q);
      } else if (first == 0xc8) {
        h.length = mp_load_u16(&q);
      } else {
        h.length = mp_load_u32(&q);
      }
      h.ext_type = static_cast<std::int8_t>(mp_load_u8(&q));
      break;
    }
  }
  pos_ += size;

  // Every item takes at least one byte and every map entry two, so a count larger than what is
  // left cannot be honest; refusing it here keeps a forged header from reserving memory.
  std::uint64_t needed = h.length;
  // Doubled in 64 bits, since 2^31 entries would wrap to 0 in 32. A map of two entries with three
  // bytes left needs four and is refused. Scalars have length 0 and pass.
  if (h.kind == Value::Kind::map) needed *= 2;
  if (needed > remaining()) return truncated();
  return h;
}

// If an item took 40 bytes and 100 were left in the budget, a count of 5 would reserve 2 items and
// leave 20. The division keeps the subtraction from going below zero.
template <typename Items>
void Reader::reserve_for(Items& items, std::uint32_t count) {
  constexpr std::size_t kItemSize = sizeof(typename Items::value_type);
  const std::size_t fit = std::min<std::size_t>(count, reserve_budget_ / kItemSize);
  items.reserve(fit);
  reserve_budget_ -= fit * kItemSize;
}

// A null `out` means skip: the same checks and steps, with nothing built. A container is assigned
// to `out` only once complete, so a failure inside it drops the partial one.
std::expected<void, DecodeError> Reader::walk(std::size_t depth, Value* out) {
  auto header = read_header();
  if (!header) return std::unexpected(header.error());
  const Header& h = *header;
  const auto* payload = input_.data() + pos_;
  switch (h.kind) {
    case Value::Kind::nil:
      if (out) *out = Value();
      return {};
    case Value::Kind::boolean:
      if (out) *out = Value(h.boolean);
      return {};
    case Value::Kind::unsigned_int:
      if (out) *out = Value(h.u);
      return {};
    case Value::Kind::negative_int:
      if (out) *out = Value(h.i);
      return {};
    case Value::Kind::f32:
      if (out) *out = Value(h.f);
      return {};
    case Value::Kind::f64:
      if (out) *out = Value(h.d);
      return {};
    case Value::Kind::str:
      // Copies the text, so the value does not depend on the input staying alive. UTF-8 is not
      // checked here but in Value::as_str.
      if (out) *out = Value(std::string(reinterpret_cast<const char*>(payload), h.length));
      // Outside the `if`, because a skip has to pass the payload too.
      pos_ += h.length;
      return {};
    case Value::Kind::bin:
      if (out) *out = Value::bin(ByteView(payload, h.length));
      pos_ += h.length;
      return {};
    case Value::Kind::ext:
      if (out) *out = Value::ext(h.ext_type, Bytes(payload, payload + h.length));
      pos_ += h.length;
      return {};
    case Value::Kind::array:
    case Value::Kind::map:
      break;
  }

  // Scalars are accepted at depth 0, but even an empty container is not. Starting from 1024, the
  // innermost allowed container sees 1 and the next one 0.
  if (depth == 0) return std::unexpected(DecodeError{DecodeFault::too_deep, h.start});
  const bool is_map = h.kind == Value::Kind::map;
  if (!out) {
    const std::uint64_t values = is_map ? std::uint64_t{h.length} * 2 : h.length;
    for (std::uint64_t k = 0; k < values; ++k)
      if (auto r = walk(depth - 1, nullptr); !r) return r;
    return {};
  }
  if (is_map) {
    Map entries;
    reserve_for(entries, h.length);
    for (std::uint32_t k = 0; k < h.length; ++k) {
      // The reference stays good through both walks, as nothing is added to this vector until the
      // next pass; nested containers fill vectors of their own.
      auto& entry = entries.emplace_back();
      if (auto r = walk(depth - 1, &entry.first); !r) return r;
      if (auto r = walk(depth - 1, &entry.second); !r) return r;
    }
    *out = Value::map(std::move(entries));
  } else {
    Array items;
    reserve_for(items, h.length);
    for (std::uint32_t k = 0; k < h.length; ++k)
      if (auto r = walk(depth - 1, &items.emplace_back()); !r) return r;
    *out = Value::array(std::move(items));
  }
  return {};
}

std::expected<Value, DecodeError> Reader::read(std::size_t depth) {
  Value value;
  if (auto r = walk(depth, &value); !r) return std::unexpected(r.error());
  return value;
}

std::expected<void, DecodeError> Reader::skip(std::size_t depth) {
  return walk(depth, nullptr);
}

// Leaves the position at the first item. The caller then reads or skips that many values, or twice
// as many for a map. The kind is not checked: a text would return its byte length.
std::expected<std::uint32_t, DecodeError> Reader::read_container_header() {
  auto header = read_header();
  if (!header) return std::unexpected(header.error());
  return header->length;
}

}  // namespace live::msgpack
