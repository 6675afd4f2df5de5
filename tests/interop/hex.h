#pragma once

#include <sodium.h>

#include <optional>
#include <string>

#include "live/msg/bytes.h"

// The interop drivers speak to their Python peers in lines of hexadecimal.
namespace interop {

inline std::string to_hex(live::ByteView bytes) {
  std::string out(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
  out.pop_back();
  return out;
}

inline std::optional<live::Bytes> from_hex(const std::string& hex) {
  live::Bytes out(hex.size() / 2);
  std::size_t written = 0;
  if (sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &written, nullptr) !=
          0 ||
      written * 2 != hex.size())
    return std::nullopt;
  out.resize(written);
  return out;
}

}  // namespace interop
