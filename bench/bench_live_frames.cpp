// Frame sealing and opening next to the bare cipher on the same sizes: the gap is our overhead
// (header, nonce, counters and the copy into a fresh frame).
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstring>

#include "live/session/frames.h"

namespace {

live::Key32 key_of(std::uint8_t fill) {
  live::Key32 key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(fill + i);
  return key;
}

void BM_SealOpenFrame(benchmark::State& state) {
  const live::Key32 resume = key_of(1), h2j = key_of(2), j2h = key_of(3);
  live::FrameKeys host = live::host_frame_keys(resume, h2j, j2h);
  live::FrameKeys joiner = live::joiner_frame_keys(resume, h2j, j2h);
  const live::Bytes payload(static_cast<std::size_t>(state.range(0)), 0x5A);
  for (auto _ : state) {
    auto frame = live::seal_frame(host, live::FrameKind::data, payload);
    auto opened = live::open_frame(joiner, *frame);
    benchmark::DoNotOptimize(opened->payload.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_RawChaCha20Poly1305Encrypt(benchmark::State& state) {
  const live::Key32 key = key_of(2);
  const live::Bytes payload(static_cast<std::size_t>(state.range(0)), 0x5A);
  live::Bytes out(payload.size() + crypto_aead_chacha20poly1305_ietf_ABYTES);
  std::uint8_t nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES] = {};
  const std::uint8_t header[11] = {1};
  std::uint64_t counter = 0;
  for (auto _ : state) {
    std::memcpy(nonce + 4, &counter, sizeof counter);
    ++counter;
    unsigned long long out_size = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &out_size, payload.data(), payload.size(),
                                              header, sizeof header, nullptr, nonce, key.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The bare cipher both ways, the like-for-like reference for a seal plus an open.
void BM_RawChaCha20Poly1305EncryptDecrypt(benchmark::State& state) {
  const live::Key32 key = key_of(2);
  const live::Bytes payload(static_cast<std::size_t>(state.range(0)), 0x5A);
  live::Bytes sealed(payload.size() + crypto_aead_chacha20poly1305_ietf_ABYTES);
  live::Bytes opened(payload.size());
  std::uint8_t nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES] = {};
  const std::uint8_t header[11] = {1};
  std::uint64_t counter = 0;
  for (auto _ : state) {
    std::memcpy(nonce + 4, &counter, sizeof counter);
    ++counter;
    unsigned long long size = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &size, payload.data(), payload.size(),
                                              header, sizeof header, nullptr, nonce, key.data());
    const int verified = crypto_aead_chacha20poly1305_ietf_decrypt(
        opened.data(), &size, nullptr, sealed.data(), sealed.size(), header, sizeof header, nonce,
        key.data());
    benchmark::DoNotOptimize(verified);
    benchmark::DoNotOptimize(opened.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The least the library's primitives can do for one sealed frame of a small payload: one call
// for the whole key stream, in 4-block runs (the authenticator's key and the message's stream),
// and one authenticator call over the header, the ciphertext and the lengths. A small edit's
// commit is about 90 bytes of envelope (a frame of about 115); 110 is on the safe side of both.
// Times the number of members, this is the floor under the cost of a session's fan-out.
void BM_KeyStreamAndTag(benchmark::State& state) {
  const live::Key32 key = key_of(2);
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::size_t stream_size = (64 + size + 255) / 256 * 256;
  live::Bytes stream(stream_size);
  const live::Bytes authenticated(16 + (size + 15) / 16 * 16 + 16, 0x5A);
  std::uint8_t nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES] = {};
  std::uint8_t tag[16];
  std::uint64_t counter = 0;
  for (auto _ : state) {
    std::memcpy(nonce + 4, &counter, sizeof counter);
    ++counter;
    crypto_stream_chacha20_ietf(stream.data(), stream.size(), nonce, key.data());
    crypto_onetimeauth_poly1305(tag, authenticated.data(), authenticated.size(), stream.data());
    benchmark::DoNotOptimize(tag);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

constexpr std::int64_t kSizes[] = {64, 1 << 10, 64 << 10, 1 << 20};
constexpr std::int64_t kCommitSize = 110;

}  // namespace

BENCHMARK(BM_SealOpenFrame)
    ->Arg(kSizes[0])
    ->Arg(kSizes[1])
    ->Arg(kSizes[2])
    ->Arg(kSizes[3])
    ->Arg(kCommitSize);
BENCHMARK(BM_RawChaCha20Poly1305Encrypt)
    ->Arg(kCommitSize)
    ->Arg(kSizes[0])
    ->Arg(kSizes[1])
    ->Arg(kSizes[2])
    ->Arg(kSizes[3]);
BENCHMARK(BM_RawChaCha20Poly1305EncryptDecrypt)
    ->Arg(kSizes[0])
    ->Arg(kSizes[1])
    ->Arg(kSizes[2])
    ->Arg(kSizes[3]);
BENCHMARK(BM_KeyStreamAndTag)->Arg(kCommitSize);
BENCHMARK_MAIN();
