// What the updater spends on each downloaded byte besides the network: SHA-256 for the feed's hash
// and BLAKE2b-512 for the minisign signature, fed in the pieces the HTTP client hands over.
#include <sodium.h>

#include <vector>

#include <benchmark/benchmark.h>

#include "updates/minisign.h"

namespace {

void BM_PackageHashes(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init");
  const std::size_t piece = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t kPackage = 32 << 20;
  std::vector<std::uint8_t> bytes(piece, 0x5a);
  for (auto _ : state) {
    crypto_hash_sha256_state sha;
    crypto_hash_sha256_init(&sha);
    updates::Blake2bStream blake;
    for (std::size_t done = 0; done < kPackage; done += piece) {
      crypto_hash_sha256_update(&sha, bytes.data(), bytes.size());
      blake.update(bytes);
    }
    std::uint8_t digest[32];
    crypto_hash_sha256_final(&sha, digest);
    benchmark::DoNotOptimize(digest);
    benchmark::DoNotOptimize(blake.finish());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPackage);
}
// 16 KiB is libcurl's usual piece; 64 KiB and more when the socket delivers faster.
BENCHMARK(BM_PackageHashes)->Arg(16 << 10)->Arg(64 << 10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
