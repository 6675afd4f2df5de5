#include "commands/body_bytes.h"

#include <string>

#include <sodium.h>

#include "util/memfd.h"

namespace commands {
namespace {

using nlohmann::json;

constexpr int kBase64Variant = sodium_base64_VARIANT_ORIGINAL;

std::optional<platform::Bytes> bytes_of_array(const json& array) {
  platform::Bytes out;
  out.reserve(array.size());
  for (const auto& element : array) {
    // Only integers written as such: the reader keeps "1.0" and "1e2" as floats.
    if (!element.is_number_unsigned()) return std::nullopt;  // negative integers are signed
    const auto n = element.get<std::uint64_t>();
    if (n > 255) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

std::optional<platform::Bytes> bytes_of_base64(const std::string& text) {
  platform::Bytes out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        kBase64Variant) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(length);
  // Each byte string has one standard encoding; anything else (stray bits in the last group,
  // padding in the wrong place) is refused rather than read some way.
  std::string canonical(sodium_base64_encoded_len(length, kBase64Variant), '\0');
  sodium_bin2base64(canonical.data(), canonical.size(), out.data(), length, kBase64Variant);
  canonical.resize(canonical.size() - 1);  // the terminating NUL
  if (canonical != text) return std::nullopt;
  return out;
}

std::optional<platform::Bytes> bytes_of_json(const json& value) {
  if (value.is_null()) return platform::Bytes{};
  if (value.is_array()) return bytes_of_array(value);
  if (value.is_object()) {
    const auto it = value.find("b64");
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return bytes_of_base64(it->get_ref<const std::string&>());
  }
  return std::nullopt;
}

}  // namespace

std::optional<platform::Bytes> body_bytes(const platform::Payload& payload) {
  if (const auto* raw = std::get_if<platform::Bytes>(&payload)) return *raw;
  if (const auto* sealed = std::get_if<platform::SealedBytes>(&payload)) {
    auto read = util::read_sealed_memfd(sealed->fd->get(), sealed->size);
    if (!read) return std::nullopt;
    return std::move(*read);
  }
  if (const auto* shared = std::get_if<platform::SharedBytes>(&payload)) {
    // Read once into memory of its own: from here on the page cannot change it.
    auto read = util::read_memfd_prefix(shared->fd->get(), shared->size);
    if (!read) return std::nullopt;
    return std::move(*read);
  }
  return bytes_of_json(std::get<json>(payload));
}

std::optional<platform::Bytes> body_bytes(platform::Payload&& payload) {
  if (auto* raw = std::get_if<platform::Bytes>(&payload)) return std::move(*raw);
  return body_bytes(static_cast<const platform::Payload&>(payload));
}

}  // namespace commands
