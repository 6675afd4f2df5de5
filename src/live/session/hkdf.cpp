#include "live/session/hkdf.h"

#include <sodium.h>

#include <algorithm>

#include "live/session/crypto_init.h"
#include "live/session/protocol_texts.h"

namespace live {

Key32 hmac_sha256(ByteView key, ByteView message) {
  require_crypto();
  crypto_auth_hmacsha256_state state;
  Key32 out;
  // The library wants a real pointer even for an empty key (an empty HKDF salt).
  static constexpr std::uint8_t kNoKey = 0;
  crypto_auth_hmacsha256_init(&state, key.empty() ? &kNoKey : key.data(), key.size());
  crypto_auth_hmacsha256_update(&state, message.data(), message.size());
  crypto_auth_hmacsha256_final(&state, out.data());
  sodium_memzero(&state, sizeof state);
  return out;
}

Key32 hkdf_extract(ByteView salt, ByteView input_key) {
  // HMAC pads a short key with zero bytes, so an empty salt already acts as 32 zero bytes.
  return hmac_sha256(salt, input_key);
}

bool hkdf_expand(const Key32& prk, ByteView info, std::span<std::uint8_t> out) {
  require_crypto();
  if (out.size() > kHkdfMaxOutput) return false;
  Key32 block;
  std::size_t block_size = 0;  // T(0) is empty
  std::size_t done = 0;
  for (std::uint8_t index = 1; done < out.size(); ++index) {
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, prk.data(), prk.size());
    crypto_auth_hmacsha256_update(&state, block.data(), block_size);
    crypto_auth_hmacsha256_update(&state, info.data(), info.size());
    crypto_auth_hmacsha256_update(&state, &index, 1);
    crypto_auth_hmacsha256_final(&state, block.data());
    sodium_memzero(&state, sizeof state);
    block_size = block.size();
    const std::size_t take = std::min(block_size, out.size() - done);
    std::copy_n(block.data(), take, out.data() + done);
    done += take;
  }
  return true;
}

Key32 hkdf_sha256(ByteView input_key, ByteView label) {
  const Key32 prk = hkdf_extract(text_bytes(kProtocolTexts.salt), input_key);
  Key32 out;
  hkdf_expand(prk, label, {out.data(), out.size()});
  return out;
}

}  // namespace live
