// The command channel and the file commands in a real web view, next to what a page gets without
// them: a fetch of a scheme file of the same size, and `cp` of the same file on the same disk.
// Run under Xvfb: xvfb-run -a dbus-run-session -- ./bench_ui_channel
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>

#include "harness.h"
#include "platform/app.h"

namespace {

using nlohmann::json;

WebKitWebView* g_view = nullptr;
std::filesystem::path g_work;
std::filesystem::path g_site;

// Runs `body` in the page; it returns the milliseconds its measured part took.
void page_timed(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    json ms = uitest::call_js(g_view, body, std::chrono::minutes(5));
    if (!ms.is_number()) {
      state.SkipWithError(ms.dump().c_str());
      return;
    }
    state.SetIterationTime(ms.get<double>() / 1000.0);
  }
}

constexpr int kRoundTrips = 2000;

void BM_CommandRoundTrip(benchmark::State& state) {
  page_timed(state,
             "const t = performance.now(); for (let i = 0; i < " + std::to_string(kRoundTrips) +
                 "; i++) await window.__qmInvoke('qm_info', {}); return performance.now() - t;");
  state.SetItemsProcessed(state.iterations() * kRoundTrips);
}

void BM_FetchTinyFile(benchmark::State& state) {
  page_timed(
      state,
      "const t = performance.now(); for (let i = 0; i < " + std::to_string(kRoundTrips) +
          "; i++) await (await fetch('/tiny.txt')).arrayBuffer(); return performance.now() - t;");
  state.SetItemsProcessed(state.iterations() * kRoundTrips);
}

std::string fill(std::int64_t n) {
  return "const data = new Uint8Array(" + std::to_string(n) + "); data.fill(7);";
}

void BM_BytesEchoPageShellPage(benchmark::State& state) {
  page_timed(state,
             fill(state.range(0)) +
                 "const t = performance.now(); await window.__qmInvoke('qm_test_echo', data); "
                 "return performance.now() - t;");
  state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}

void BM_FetchSchemeFile(benchmark::State& state) {
  std::string name = "blob-" + std::to_string(state.range(0)) + ".bin";
  page_timed(state, "const t = performance.now(); const b = await (await fetch('/" + name +
                        "')).arrayBuffer(); return performance.now() - t;");
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_WriteFile(benchmark::State& state) {
  std::string path = (g_work / "w.bin").string();
  page_timed(state, fill(state.range(0)) +
                        "const t = performance.now(); await window.quillmarDesktop.writeFile(" +
                        json(path).dump() + ", data); return performance.now() - t;");
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_ReadFile(benchmark::State& state) {
  std::string path = (g_work / ("blob-" + std::to_string(state.range(0)) + ".bin")).string();
  page_timed(state, "const t = performance.now(); await window.quillmarDesktop.readFile(" +
                        json(path).dump() + "); return performance.now() - t;");
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_CpSameFile(benchmark::State& state) {
  std::string from = (g_work / ("blob-" + std::to_string(state.range(0)) + ".bin")).string();
  std::string command = "cp '" + from + "' '" + (g_work / "copy.bin").string() + "'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("cp failed");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void sizes(benchmark::internal::Benchmark* b) {
  for (std::int64_t n : {64 << 10, 1 << 20, 16 << 20, 128 << 20}) b->Arg(n);
}

BENCHMARK(BM_CommandRoundTrip)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FetchTinyFile)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BytesEchoPageShellPage)->Apply(sizes)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FetchSchemeFile)->Apply(sizes)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteFile)->Apply(sizes)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFile)->Apply(sizes)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CpSameFile)->Apply(sizes)->UseRealTime()->Unit(benchmark::kMillisecond);

// Prints what each run measured, then the ratios this design is judged by: a command round trip
// against a tiny fetch, and the channel's and the file commands' throughput against a fetch of a
// scheme file of the same size.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs)
      if (run.run_type == Run::RT_Iteration && run.iterations > 0)
        seconds_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratios() const {
    auto ratio = [&](const std::string& a, const std::string& b) {
      auto x = seconds_.find(a), y = seconds_.find(b);
      if (x == seconds_.end() || y == seconds_.end() || x->second <= 0) return;
      std::printf("%-58s %8.2f\n", (b + " / " + a).c_str(), y->second / x->second);
    };
    std::printf(
        "\nspeed-up of the first over the second (time of the second / time of the first)\n");
    ratio("BM_CommandRoundTrip/manual_time", "BM_FetchTinyFile/manual_time");
    for (std::int64_t n : {64 << 10, 1 << 20, 16 << 20, 128 << 20}) {
      auto arg = "/" + std::to_string(n);
      ratio("BM_BytesEchoPageShellPage" + arg + "/manual_time",
            "BM_FetchSchemeFile" + arg + "/manual_time");
      ratio("BM_ReadFile" + arg + "/manual_time", "BM_FetchSchemeFile" + arg + "/manual_time");
      ratio("BM_ReadFile" + arg + "/manual_time", "BM_CpSameFile" + arg + "/real_time");
      ratio("BM_WriteFile" + arg + "/manual_time", "BM_CpSameFile" + arg + "/real_time");
    }
  }

 private:
  std::map<std::string, double> seconds_;
};

void write_blob(const std::filesystem::path& path, std::int64_t n) {
  std::ofstream out(path, std::ios::binary);
  std::string chunk(1 << 20, '\x5a');
  for (std::int64_t left = n; left > 0; left -= static_cast<std::int64_t>(chunk.size()))
    out.write(chunk.data(), std::min<std::int64_t>(left, chunk.size()));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  uitest::TempHome home;
  // A copy of the bench site with blobs of each size, and a granted work folder beside it.
  g_site = home.root / "site" / "app";
  g_work = home.root / "work";
  std::filesystem::create_directories(g_site);
  std::filesystem::create_directories(g_work);
  std::filesystem::copy(uitest::fixture_site("bench"), g_site,
                        std::filesystem::copy_options::recursive);
  std::filesystem::copy_file(uitest::fixture_site("bench").parent_path() / "shell.json",
                             g_site.parent_path() / "shell.json");
  for (std::int64_t n : {64 << 10, 1 << 20, 16 << 20, 128 << 20}) {
    write_blob(g_site / ("blob-" + std::to_string(n) + ".bin"), n);
    write_blob(g_work / ("blob-" + std::to_string(n) + ".bin"), n);
  }
  std::filesystem::create_directories(home.data() / "com.quillmar.orvane");
  std::ofstream(home.data() / "com.quillmar.orvane" / "grants.json")
      << json({{"files", json::array()}, {"dirs", {g_work.string()}}}).dump();

  return uitest::run_shell(g_site, [](platform::App& app) {
    g_view = app.windows().find("main")->view;
    uitest::wait_for_load(g_view);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
  });
}
