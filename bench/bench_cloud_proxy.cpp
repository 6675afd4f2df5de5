// The cloud proxy's answer path on loopback: the site's body read by the client and copied once
// into the answer blob.
#include <benchmark/benchmark.h>

#include <map>
#include <mutex>

#include "../tests/support/fake_site.h"
#include "account/cloud.h"

namespace {

// Times one proxied GET per iteration: a loopback site answers with a body of the requested size,
// and an account built on the system services fetches it through cloud_request. Only the
// credential store is replaced, by one that gives the same token for every read and drops what it
// is told to store or remove. The site, the services and the account are built in that order
// before the timed loop.
class OneTokenStore final : public account::CredentialStore {
 public:
  std::expected<std::optional<std::string>, std::string> read(std::string_view,
                                                              std::string_view) override {
    return std::optional<std::string>("qmu_bench");
  }
  std::expected<void, account::StoreFailure> store(std::string_view, std::string_view,
                                                   std::string_view) override {
    return {};
  }
  std::expected<void, std::string> remove(std::string_view, std::string_view) override {
    return {};
  }
};

void BM_CloudAnswer(benchmark::State& state) {
  const std::string body(static_cast<std::size_t>(state.range(0)), 'd');
  // The handler holds body by reference, so body is declared before the site and outlives it.
  fake_site::Server site([&](const fake_site::Seen&) {
    return fake_site::Reply{200, {{"Content-Type", "application/octet-stream"}}, body};
  });
  account::Services services = account::system_services();
  services.store = std::make_shared<OneTokenStore>();
  account::Account acct(site.base_url(), "bench", "Bench", "Bench", true, std::move(services));
  for (auto _ : state) {
    auto blob = account::cloud_request(acct, {"GET", "/api/v1/sync/x", {}}, "");
    if (!blob) state.SkipWithError(blob.error().c_str());
    benchmark::DoNotOptimize(blob);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CloudAnswer)
    ->Arg(64 << 10)
    ->Arg(16 << 20)
    ->Arg(128 << 20)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
