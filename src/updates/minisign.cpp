/*
 * Parses minisign public keys and signature files and verifies them with libsodium, giving an
 * error text at the first mismatch. Parsing settles layout and lengths only and proves nothing
 * about who signed. verify_minisign needs the digest of the whole file, which Blake2bStream builds
 * piece by piece. The trusted comment is plain text until verify_minisign has passed, so
 * check_trusted_comment means something only for the comment of a signature verified first.
 */
#include "updates/minisign.h"

#include <algorithm>
#include <vector>

namespace updates {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
// The trailing blank is part of the prefix, so cutting the prefix off leaves exactly the text that
// the second signature covers.
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr std::size_t kMaxLineBytes = 1024;

std::unexpected<std::string> bad(std::string text) {
  return std::unexpected(std::move(text));
}

// Strict standard base64 (padding required, no other characters) into exactly `size` bytes.
std::expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text,
                                                                    std::size_t size,
                                                                    std::string_view what) {
  std::vector<std::uint8_t> out(size);
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium reports success even when it stops early at a foreign
  // character, so the end must be compared with the end of the text. Output longer than `size`
  // fails inside the call; shorter output is caught by the length test.
  if (text.size() > kMaxLineBytes ||
      sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size() || length != size)
    return bad(std::string(what) + " is not valid base64 of the right length");
  return out;
}

// The lines of a small text, "\r\n" taken as "\n"; a final line break is optional.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  // "a\nb\n" gives two lines, as "a\nb" does, but "a\n\n" gives "a" and an empty line, so extra
  // blank lines count against the callers' line counts.
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  auto first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

}  // namespace

std::expected<MinisignKey, std::string> parse_minisign_key(std::string_view text) {
  auto lines = lines_of(trim(text));
  if (lines.size() == 2 && lines[0].starts_with(kUntrusted)) lines.erase(lines.begin());
  if (lines.size() != 1) return bad("the public key is not a minisign public key");
  // 2 + 8 + 32 = 42 bytes, which is 56 base64 characters: the algorithm at offset 0, the key id at
  // 2 and the key at 10.
  auto raw = decode_base64(trim(lines[0]), 2 + 8 + crypto_sign_PUBLICKEYBYTES, "the public key");
  if (!raw) return std::unexpected(std::move(raw.error()));
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return bad("the public key is not an Ed25519 key");
  MinisignKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, key.key.size(), key.key.begin());
  return key;
}

std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text) {
  // Unlike the key, this text is not trimmed: a blank line before or after the four makes the
  // count wrong and is refused.
  auto lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return bad("the signature is not a minisign signature");
  auto raw = decode_base64(lines[1], 2 + 8 + crypto_sign_BYTES, "the signature");
  if (!raw) return std::unexpected(std::move(raw.error()));
  if ((*raw)[0] != 'E' || (*raw)[1] != 'D')
    return bad("the signature is not over a prehashed file");
  MinisignSignature sig;
  std::copy_n(raw->begin() + 2, 8, sig.key_id.begin());
  std::copy_n(raw->begin() + 10, sig.signature.size(), sig.signature.begin());
  sig.trusted_comment = lines[2].substr(kTrusted.size());
  auto global = decode_base64(lines[3], crypto_sign_BYTES, "the trusted comment's signature");
  if (!global) return std::unexpected(std::move(global.error()));
  std::ranges::copy(*global, sig.global_signature.begin());
  return sig;
}

std::expected<void, std::string> verify_minisign(const MinisignKey& key,
                                                 const MinisignSignature& sig,
                                                 const Blake2b512& digest) {
  // Comparing ids first gives a wrong key its own message; the id itself proves nothing, the
  // signature checks below do.
  if (sig.key_id != key.key_id) return bad("the package is signed with another key");
  if (crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(),
                                  key.key.data()) != 0)
    return bad("the package's signature does not verify");
  // The second signature covers the 64 raw signature bytes, without algorithm or key id, directly
  // followed by the comment. Any other order or a separator would make genuine signatures fail.
  std::vector<std::uint8_t> signed_comment(sig.signature.begin(), sig.signature.end());
  signed_comment.insert(signed_comment.end(), sig.trusted_comment.begin(),
                        sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), signed_comment.data(),
                                  signed_comment.size(), key.key.data()) != 0)
    return bad("the signature's trusted comment does not verify");
  return {};
}

std::expected<void, std::string> check_trusted_comment(std::string_view comment,
                                                       std::string_view version,
                                                       std::string_view target,
                                                       std::span<const std::uint8_t, 32> sha256) {
  // 64 lower-case hex digits and the closing NUL, which the string_view made from `hex` below
  // needs to find its length. The comparison is exact, so upper-case digits in the comment do not
  // match.
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, sha256.data(), sha256.size());
  struct Field {
    std::string_view name;
    std::string_view want;
    int seen = 0;
    bool matches = false;
  };
  Field fields[] = {{"version:", version}, {"target:", target}, {"sha256:", hex}};
  while (!comment.empty()) {
    auto end = comment.find_first_of(" \t");
    auto token = comment.substr(0, end);
    for (auto& f : fields) {
      if (!token.starts_with(f.name)) continue;
      ++f.seen;
      // For a wanted version 1.2.0, "version:1.2.0" matches and "version:1.2.0-rc" does not. A
      // repeated field overwrites `matches`, but its count of 2 is refused below whichever value
      // came last. Two blanks in a row give an empty token, which fits no field.
      f.matches = token.substr(f.name.size()) == f.want;
    }
    if (end == std::string_view::npos) break;
    comment.remove_prefix(end + 1);
  }
  for (const auto& f : fields) {
    std::string name(f.name.substr(0, f.name.size() - 1));
    if (f.seen != 1) return bad("the signature does not name one " + name);
    if (!f.matches) return bad("the signature is for another " + name);
  }
  return {};
}

// No key and a 64-byte output give plain BLAKE2b-512; the length must equal the digest size passed
// in finish().
Blake2bStream::Blake2bStream() {
  crypto_generichash_init(&state_, nullptr, 0, 64);
}

void Blake2bStream::update(std::span<const std::uint8_t> bytes) {
  crypto_generichash_update(&state_, bytes.data(), bytes.size());
}

// Call once, after the last update(): finalizing closes the hash state, so another file needs a
// new object.
Blake2b512 Blake2bStream::finish() {
  Blake2b512 digest;
  crypto_generichash_final(&state_, digest.data(), digest.size());
  return digest;
}

}  // namespace updates
