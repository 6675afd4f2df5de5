// Published vectors for the primitives under the frame cipher and every key derivation.
#include <gtest/gtest.h>
#include <sodium.h>

#include <string_view>

#include "live/session/hkdf.h"
#include "live/session/protocol_texts.h"
#include "live_test_support.h"

namespace live {
namespace {

using testing::from_hex;
using testing::text;
using testing::to_hex;

struct HmacCase {
  std::string_view name;
  Bytes key;
  Bytes data;
  std::string_view mac_hex;  // may be a truncated prefix
};

// HMAC-SHA-256 works on 64-byte blocks: shorter keys are padded with zeros, longer ones are hashed
// first. The two 131-byte keys take the second path.
TEST(HmacSha256, MatchesRfc4231) {
  const HmacCase cases[] = {
      {"1", Bytes(20, 0x0b), text("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"2", text("Jefe"), text("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"3", Bytes(20, 0xaa), Bytes(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"4", from_hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"5 truncated", Bytes(20, 0x0c), text("Test With Truncation"),
       "a3b6167473100ee06e0c796c2955552b"},
      {"6 long key", Bytes(131, 0xaa),
       text("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"7 long key and data", Bytes(131, 0xaa),
       text("This is a test using a larger than block-size key and a larger than block-size "
            "data. The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    const Key32 mac = hmac_sha256(c.key, c.data);
    // Cuts the result to the length of the expected text. Case 5 gives 32 hex digits, so 16 bytes
    // are compared; the others give 64 and are compared whole.
    EXPECT_EQ(to_hex(mac.view()).substr(0, c.mac_hex.size()), c.mac_hex) << c.name;
  }
}

// Holds the expected result of both HKDF steps, so a failure shows whether extract (prk) or expand
// (okm) went wrong.
struct HkdfCase {
  std::string_view name;
  Bytes input_key;
  Bytes salt;
  Bytes info;
  std::string_view prk_hex;
  std::string_view okm_hex;
};

Bytes range(std::uint8_t from, std::uint8_t to_inclusive) {
  Bytes out;
  // The counter is wider than a byte on purpose: for range(0xb0, 0xff) a std::uint8_t would wrap
  // from 255 to 0 and the loop would not end.
  for (unsigned b = from; b <= to_inclusive; ++b) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

TEST(Hkdf, MatchesRfc5869) {
  const HkdfCase cases[] = {
      {"basic", Bytes(22, 0x0b), range(0x00, 0x0c), range(0xf0, 0xf9),
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"longer inputs and outputs", range(0x00, 0x4f), range(0x60, 0xaf), range(0xb0, 0xff),
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c6"
       "5e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"empty salt and info",
       Bytes(22, 0x0b),
       {},
       {},
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    const Key32 prk = hkdf_extract(c.salt, c.input_key);
    EXPECT_EQ(to_hex(prk.view()), c.prk_hex) << c.name;
    // The expected text sets how much output is asked for. 84 digits ask for 42 bytes, one full
    // 32-byte block and 10 bytes of a second; 164 digits ask for 82 bytes and reach into a third
    // block. Together the cases cover chaining and a cut last block.
    Bytes okm(c.okm_hex.size() / 2);
    ASSERT_TRUE(hkdf_expand(prk, c.info, okm)) << c.name;
    EXPECT_EQ(to_hex(okm), c.okm_hex) << c.name;
  }
}

// HKDF numbers its blocks with a single byte starting at 1, so SHA-256 output ends at 255 * 32 =
// 8160 bytes. The limit itself is accepted, one byte more is not.
TEST(Hkdf, RefusesMoreThan255Blocks) {
  const Key32 prk = hkdf_extract({}, text("key"));
  Bytes longest(kHkdfMaxOutput);
  EXPECT_TRUE(hkdf_expand(prk, {}, longest));
  // The fill value makes a partial write visible: a refusal must leave the caller's buffer as it
  // was.
  Bytes too_long(kHkdfMaxOutput + 1, 0x77);
  EXPECT_FALSE(hkdf_expand(prk, {}, too_long));
  EXPECT_EQ(too_long, Bytes(kHkdfMaxOutput + 1, 0x77));
}

TEST(Hkdf, LiveDerivationIsOneBlockUnderTheProtocolSalt) {
  const Bytes input = text("shared secret");
  const Bytes label = text("label");
  // Repeats by hand what hkdf_sha256 does in one call: extract under the protocol's salt, then
  // expand to 32 bytes. Changing either the salt or the block count would break agreement with a
  // peer that derives the same keys.
  const Key32 prk = hkdf_extract(text_bytes(kProtocolTexts.salt), input);
  Bytes okm(32);
  ASSERT_TRUE(hkdf_expand(prk, label, okm));
  EXPECT_TRUE(secret_equals(hkdf_sha256(input, label), okm));
  // One block is the HMAC of the label and the byte 0x01 under the extracted key.
  Bytes info = label;
  info.push_back(0x01);
  EXPECT_TRUE(secret_equals(hmac_sha256(prk.view(), info), okm));
}

// Calls libsodium directly rather than the project's own code. The frame tests use this same
// function as their reference, so this vector is what their expected bytes rest on.
TEST(ChaCha20Poly1305, MatchesRfc8439Aead) {
  const Bytes plaintext = text(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.");
  const Bytes aad = from_hex("50515253c0c1c2c3c4c5c6c7");
  const Bytes key = range(0x80, 0x9f);
  const Bytes nonce = from_hex("070000004041424344454647");
  // The ciphertext is as long as the plaintext, 114 bytes, and the last 32 digits are the 16-byte
  // tag that follows it.
  const std::string_view expected =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da9"
      "2728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808"
      "b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";
  Bytes sealed(plaintext.size() + crypto_aead_chacha20poly1305_ietf_ABYTES);
  unsigned long long sealed_size = 0;
  // The nullptr before the nonce is the secret nonce parameter, which this cipher does not use.
  crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &sealed_size, plaintext.data(),
                                            plaintext.size(), aad.data(), aad.size(), nullptr,
                                            nonce.data(), key.data());
  EXPECT_EQ(to_hex(sealed), expected);

  Bytes opened(plaintext.size());
  // Returns 0 when the tag matches and -1 when it does not, so the result must be checked before
  // the output is used.
  EXPECT_EQ(crypto_aead_chacha20poly1305_ietf_decrypt(opened.data(), nullptr, nullptr,
                                                      sealed.data(), sealed.size(), aad.data(),
                                                      aad.size(), nonce.data(), key.data()),
            0);
  EXPECT_EQ(opened, plaintext);
  // A single flipped ciphertext bit must fail, since the tag covers the ciphertext as well as the
  // associated data.
  sealed[0] ^= 1;
  EXPECT_NE(crypto_aead_chacha20poly1305_ietf_decrypt(opened.data(), nullptr, nullptr,
                                                      sealed.data(), sealed.size(), aad.data(),
                                                      aad.size(), nonce.data(), key.data()),
            0);
}

}  // namespace
}  // namespace live
