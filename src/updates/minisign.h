#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace updates {

// Release packages are signed with the minisign tool (Ed25519). Its public key is a base64 line
// (optionally after an "untrusted comment:" line) of "Ed", an 8-byte key id and the 32-byte key.
// Its signature file has four lines: an untrusted comment; base64 of the algorithm, the key id
// and the 64-byte signature; "trusted comment: " and a comment; base64 of a second signature over
// the first signature followed by the trusted comment, which binds the comment to the file.
struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> key{};
};

struct MinisignSignature {
  // "ED": the signature covers the file's BLAKE2b-512 digest. The legacy form "Ed", a signature
  // over the whole file, would need the whole package in memory and is refused.
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, crypto_sign_BYTES> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, crypto_sign_BYTES> global_signature{};
};

using Blake2b512 = std::array<std::uint8_t, 64>;

std::expected<MinisignKey, std::string> parse_minisign_key(std::string_view text);
std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text);

// Checks that `key` made `sig` over a file whose BLAKE2b-512 digest is `digest`, and that the
// trusted comment is the one signed with it.
std::expected<void, std::string> verify_minisign(const MinisignKey& key,
                                                 const MinisignSignature& sig,
                                                 const Blake2b512& digest);

// What a release's trusted comment must say: "version:<v> target:<t> sha256:<hex>" (blank or tab
// separated, in any order, other fields such as the tool's timestamp ignored). Each of the three
// must be there exactly once and match, so a signature made for another version, another
// platform or another file is refused.
std::expected<void, std::string> check_trusted_comment(std::string_view comment,
                                                       std::string_view version,
                                                       std::string_view target,
                                                       std::span<const std::uint8_t, 32> sha256);

// Streams a file through BLAKE2b-512, the digest minisign signs.
class Blake2bStream {
 public:
  Blake2bStream();
  void update(std::span<const std::uint8_t> bytes);
  Blake2b512 finish();

 private:
  crypto_generichash_state state_;
};

}  // namespace updates
