// Envelopes encoded and decoded per second, for the shapes a session sends most: pings, edits,
// a welcome with its client list, and one chunk of a large payload.
#include <benchmark/benchmark.h>

#include <string>

#include "live/msg/envelope.h"

namespace {

using live::Envelope;
using live::Value;

// Builds four sample envelopes and times encoding and decoding them in separate benchmarks. The
// benchmark argument, 0 to 3, picks both a sample and its label, so the sample array and kNames
// must keep the same order. The encoder works on the shared sample directly, while the decoder
// gets bytes encoded once before its loop.
Envelope ping() {
  Envelope e = live::new_envelope("ping");
  e.n = 1'734'400'000'123;
  return e;
}

Envelope commit() {
  live::Array ops;
  // Eight ops that differ only in the index inside the path and in x, which runs from 120.25 to
  // 127.25.
  for (int k = 0; k < 8; ++k)
    ops.push_back(Value::map({{"op", "set"},
                              {"path", Value::array({"layers", k, "points", 3})},
                              {"x", 120.25 + k},
                              {"y", -14.5f},
                              {"id", "e3b0c442-98fc-1c14"}}));
  Envelope e = live::new_envelope("commit");
  e.c = 3;
  e.n = 41;
  e.q = 9'812;
  // base is one below the envelope's q, 9811 against 9812.
  e.b = Value::map({{"ops", Value::array(std::move(ops))}, {"base", 9'811}});
  return e;
}

Envelope welcome() {
  live::Array clients;
  for (int k = 1; k <= 12; ++k)
    clients.push_back(Value::map({{"id", k},
                                  {"name", "Member " + std::to_string(k)},
                                  {"role", k == 1 ? "host" : "editor"},
                                  {"color", "#3a7bd5"}}));
  Envelope e = live::new_envelope("welcome");
  e.s = "K7Q2-M9XD-4TPA";
  e.c = 12;
  e.q = 9'812;
  e.b = Value::map({{"clients", Value::array(std::move(clients))}, {"app", "draw"}});
  return e;
}

Envelope chunk() {
  Envelope e = live::new_envelope("snap");
  e.n = 7;
  // 262144 bytes is 256 KiB, the size named in this sample's label.
  e.b = Value::map({{"i", 3}, {"of", 9}, {"data", live::Bytes(262'144, 0x5a)}});
  return e;
}

const Envelope& sample(int which) {
  // Built on the first call and kept until exit, so the returned reference stays valid and
  // building the samples is not repeated for each run.
  static const Envelope samples[] = {ping(), commit(), welcome(), chunk()};
  return samples[which];
}

const char* const kNames[] = {"ping", "commit", "welcome", "chunk_256k"};

void bench_live_envelope_encode(benchmark::State& state) {
  const Envelope& e = sample(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = live::encode_envelope(e);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(kNames[state.range(0)]);
  state.SetItemsProcessed(state.iterations());
  // Each iteration encodes the same envelope, so the last size times the iteration count gives the
  // total.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void bench_live_envelope_decode(benchmark::State& state) {
  const live::Bytes wire = live::encode_envelope(sample(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    auto decoded = live::decode_envelope(wire);
    if (!decoded) state.SkipWithError(decoded.error().text.c_str());
    benchmark::DoNotOptimize(decoded);
  }
  state.SetLabel(kNames[state.range(0)]);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}

BENCHMARK(bench_live_envelope_encode)->DenseRange(0, 3);
BENCHMARK(bench_live_envelope_decode)->DenseRange(0, 3);

}  // namespace

BENCHMARK_MAIN();
