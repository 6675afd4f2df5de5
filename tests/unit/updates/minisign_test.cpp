/*
 * Checks the updater's minisign key and signature parsing, verification and trusted-comment
 * matching. A suite-wide setup has the minisign tool make two key pairs and one signature; the
 * fixture tests parse those texts, damage copies of them and compare the refusals. Verification
 * takes a BLAKE2b-512 digest in place of the file, so the tests hash the bytes themselves. The
 * trusted-comment test needs no keys and runs a table of texts against one version, target and
 * hash.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "../../support/feed_server.h"
#include "../../support/text_files.h"
#include "error_of.h"
#include "updates/minisign.h"

namespace {

namespace fs = std::filesystem;

// One key pair and one signed file, made by the minisign tool for this run.
class MinisignFiles : public ::testing::Test {
 protected:
  // Runs once for the suite, so the tests share these keys and must change copies. The process id
  // keeps test programs that run at the same time in separate folders.
  static void SetUpTestSuite() {
    folder_ =
        new fs::path(fs::temp_directory_path() / ("qm-minisign-" + std::to_string(::getpid())));
    key_ = new testing_support::ReleaseKey(*folder_ / "key");
    other_ = new testing_support::ReleaseKey(*folder_ / "other");
    testing_support::write_text(*folder_ / "file", "the package bytes");
    sig_ = new std::string(key_->sign(*folder_ / "file", "version:1.0.0 target:t sha256:00"));
  }
  // The folder is removed first because its path is read through folder_, which is deleted last.
  static void TearDownTestSuite() {
    fs::remove_all(*folder_);
    delete key_;
    delete other_;
    delete sig_;
    delete folder_;
  }

  static updates::Blake2b512 digest_of(std::string_view bytes) {
    updates::Blake2bStream stream;
    stream.update({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    return stream.finish();
  }

  // Lines count from 0 and newlines are kept, so putting X at index 1 of "a\nb\n" gives "a\nX\n".
  // The empty text after a final newline counts as a last line.
  static std::string replace_line(const std::string& text, int index, std::string_view line) {
    std::string out;
    std::size_t start = 0;
    for (int i = 0; start <= text.size(); ++i) {
      auto nl = text.find('\n', start);
      auto current = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      out += i == index ? std::string(line) : current;
      if (nl == std::string::npos) break;
      out += '\n';
      start = nl + 1;
    }
    return out;
  }

  // Counts from 0, and the line must exist: a failed find returns npos, and adding 1 wraps to 0,
  // back to the first line.
  static std::string line_of(const std::string& text, int index) {
    std::size_t start = 0;
    for (int i = 0; i < index; ++i) start = text.find('\n', start) + 1;
    return text.substr(start, text.find('\n', start) - start);
  }

  static fs::path* folder_;
  static testing_support::ReleaseKey* key_;
  static testing_support::ReleaseKey* other_;
  static std::string* sig_;
};

fs::path* MinisignFiles::folder_;
testing_support::ReleaseKey* MinisignFiles::key_;
testing_support::ReleaseKey* MinisignFiles::other_;
std::string* MinisignFiles::sig_;

TEST_F(MinisignFiles, AGoodSignatureVerifiesWithTheKeyInEitherForm) {
  auto sig = updates::parse_minisign_signature(*sig_);
  ASSERT_TRUE(sig) << sig.error();
  EXPECT_EQ(sig->trusted_comment, "version:1.0.0 target:t sha256:00");
  const std::string& file_form = key_->public_key();
  for (const std::string& form :
       {file_form, line_of(file_form, 1), "  " + line_of(file_form, 1) + "\n"}) {
    auto key = updates::parse_minisign_key(form);
    ASSERT_TRUE(key) << form << ": " << key.error();
    EXPECT_TRUE(updates::verify_minisign(*key, *sig, digest_of("the package bytes"))) << form;
  }
}

TEST_F(MinisignFiles, VerificationRefusesWhatWasNotSigned) {
  auto key = *updates::parse_minisign_key(key_->public_key());
  auto sig = *updates::parse_minisign_signature(*sig_);
  // Success yields "verified", so a wrong acceptance shows up as a text mismatch.
  auto refusal = [&](const updates::MinisignKey& k, const updates::MinisignSignature& s,
                     std::string_view file) {
    return error_of(updates::verify_minisign(k, s, digest_of(file)), "verified");
  };
  EXPECT_EQ(refusal(key, sig, "the package bytez"), "the package's signature does not verify");
  EXPECT_EQ(refusal(*updates::parse_minisign_key(other_->public_key()), sig, "the package bytes"),
            "the package is signed with another key");
  // With the key id copied over, the id comparison passes and the public key's own bytes have to
  // cause the refusal.
  auto same_id_other_key = *updates::parse_minisign_key(other_->public_key());
  same_id_other_key.key_id = key.key_id;
  EXPECT_EQ(refusal(same_id_other_key, sig, "the package bytes"),
            "the package's signature does not verify");
  // The package signature is still good here; one added space breaks just the second signature,
  // which covers the comment.
  auto changed_comment = sig;
  changed_comment.trusted_comment += " ";
  EXPECT_EQ(refusal(key, changed_comment, "the package bytes"),
            "the signature's trusted comment does not verify");
  // Minisign's comment signature also covers the file signature, so this flip breaks both, and the
  // expected text shows that the package's is reported first.
  auto flipped = sig;
  flipped.signature[7] ^= 1;
  EXPECT_EQ(refusal(key, flipped, "the package bytes"), "the package's signature does not verify");
}

TEST_F(MinisignFiles, MalformedKeysAndSignaturesAreRefused) {
  const std::string& key = key_->public_key();
  std::string key_line = line_of(key, 1);
  // A whole key line is 56 base64 characters for 42 bytes, so one more or one fewer breaks the
  // groups of four. The leading x still decodes but changes the algorithm bytes, and a first line
  // must be an untrusted comment, not just any text.
  for (const std::string& bad : {std::string(""), std::string("   "), key_line.substr(1),
                                 key_line + "A", key_line + "==", "x" + key_line.substr(1),
                                 key_line.substr(0, 10) + "!" + key_line.substr(11),
                                 "comment\n" + key_line, key + key_line, line_of(*sig_, 1)})
    EXPECT_FALSE(updates::parse_minisign_key(bad)) << bad;

  std::string sig_line = line_of(*sig_, 1);
  // The second base64 character carries the top four bits of the second byte: U gives 0100 for D,
  // W gives 0110 for d. The key id and signature bytes stay as they were.
  std::string legacy_line = sig_line;
  legacy_line[1] = 'W';  // "RUR..." (ED) becomes "RWR..." (Ed): the legacy, unhashed form
  // Dropping four characters leaves valid base64 that is three bytes short. The search text ends
  // in v, from "version:", so that it passes over the "untrusted comment:" line at the top.
  for (const std::string& bad : {
           replace_line(*sig_, 1, sig_line.substr(0, 20) + "*" + sig_line.substr(21)),
           replace_line(*sig_, 1, sig_line.substr(4)),
           replace_line(*sig_, 1, legacy_line),
           replace_line(*sig_, 3, line_of(*sig_, 3).substr(0, 40)),
           replace_line(*sig_, 2, "untrusted comment: x"),
           replace_line(*sig_, 0, "a comment"),
           sig_->substr(0, sig_->find("trusted comment: v")),
           *sig_ + "extra line\n",
       })
    EXPECT_FALSE(updates::parse_minisign_signature(bad)) << bad;
  EXPECT_TRUE(updates::parse_minisign_signature(replace_line(*sig_, 1, sig_line + "\r")));
}

struct CommentCase {
  std::string_view comment;
  std::string_view error;  // empty: accepted
};

constexpr CommentCase kCommentCases[] = {
    {"version:1.2.0 target:linux-x86_64 sha256:HASH", ""},
    {"timestamp:1797494048\tsha256:HASH\ttarget:linux-x86_64 version:1.2.0 file:x", ""},
    {"version:1.2.1 target:linux-x86_64 sha256:HASH", "the signature is for another version"},
    {"version:1.2.0.1 target:linux-x86_64 sha256:HASH", "the signature is for another version"},
    {"version:1.2.01 target:linux-x86_64 sha256:HASH", "the signature is for another version"},
    {"version:1.2.0 target:linux-aarch64 sha256:HASH", "the signature is for another target"},
    {"version:1.2.0 target:linux-x86_64-musl sha256:HASH", "the signature is for another target"},
    {"version:1.2.0 target:linux-x86_64 sha256:OTHER", "the signature is for another sha256"},
    {"version:1.2.0 target:linux-x86_64 sha256:HASH0", "the signature is for another sha256"},
    {"version:1.2.0 target:linux-x86_64", "the signature does not name one sha256"},
    {"version:1.2.0 version:1.2.0 target:linux-x86_64 sha256:HASH",
     "the signature does not name one version"},
    {"version:1.2.0target:linux-x86_64 sha256:HASH", "the signature is for another version"},
    {"", "the signature does not name one version"},
};

TEST(TrustedComment, BindsVersionTargetAndHash) {
  std::array<std::uint8_t, 32> sha{};
  sha[0] = 0xab;
  std::string hash = "ab" + std::string(62, '0');
  for (const auto& c : kCommentCases) {
    std::string comment(c.comment);
    // Puts in the 64 hex digits of sha, so HASH0 becomes 65 digits; OTHER differs from it in the
    // second digit alone.
    if (auto at = comment.find("HASH"); at != std::string::npos) comment.replace(at, 4, hash);
    if (auto at = comment.find("OTHER"); at != std::string::npos)
      comment.replace(at, 5, "ac" + std::string(62, '0'));
    auto got = updates::check_trusted_comment(comment, "1.2.0", "linux-x86_64", sha);
    EXPECT_EQ(error_of(got), c.error) << comment;
  }
}

}  // namespace
