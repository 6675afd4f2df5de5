// The command channel and the file commands in a real web view, next to what a page gets without
// them: a fetch of a scheme file of the same size, the same bytes answered from memory by a scheme
// of the bench's own, a fresh array of the same size filled by the page, and `cp` and an fsynced
// `dd` of the same file on the same disk. Then the shell's and the machine's peak memory under many
// transfers at once, how long a command and a tiny fetch wait behind large transfers, and the event
// loop's longest stalls while large arguments and answers travel.
// Run under Xvfb: xvfb-run -a dbus-run-session -- ./bench_ui_channel
#include <benchmark/benchmark.h>
#include <glib.h>
#include <libsoup/soup.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <thread>
#include <tuple>
#include <utility>

#include "harness.h"
#include "platform/app.h"
#include "platform/main_thread.h"
#include "platform/runtime.h"

namespace {

using nlohmann::json;

WebKitWebView* g_view = nullptr;
std::filesystem::path g_work;
std::filesystem::path g_site;
// A measure that could not be taken: the bench no longer works, and its exit status says so.
bool g_broken = false;

void broken(const char* what, const json& got) {
  std::fprintf(stderr, "%s: %s\n", what, got.dump().c_str());
  g_broken = true;
}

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

// The bench's own scheme: the same bytes as a site file, held in memory and answered after the
// same round trip through a worker thread that every request of the shell's scheme makes (where it
// finds and opens the file), so the two differ only in how the bytes are handed on. Paths are
// "/blob-<size>" and "/tiny".
constexpr const char* kMemoryScheme = "qmbench";

struct MemoryBodies {
  std::map<std::int64_t, GBytes*> by_size;  // made once, kept for the whole run
  GBytes* of_size(std::int64_t n) {
    auto& slot = by_size[n];
    if (!slot) {
      auto* body = new std::string(static_cast<std::size_t>(n), '\x5a');
      slot = g_bytes_new_with_free_func(
          body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
          body);
    }
    return slot;
  }
  // Kept out of the shell's peak memory measured later.
  void clear() {
    for (auto& [size, bytes] : by_size) g_bytes_unref(bytes);
    by_size.clear();
  }
};
MemoryBodies g_bodies;

void answer_from_memory(WebKitURISchemeRequest* request, gpointer) {
  const std::string path = webkit_uri_scheme_request_get_path(request);
  const std::int64_t size = path.starts_with("/blob-") ? std::stoll(path.substr(6)) : 1;
  GBytes* bytes = g_bytes_ref(g_bodies.of_size(size));
  g_object_ref(request);
  platform::post_blocking([request, bytes] {
    platform::post_to_main([request, bytes] {
      GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
      WebKitURISchemeResponse* response =
          webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
      // The headers a site file of the bench's site gets (it configures none of its own), so
      // that the two answers differ for the page in nothing but their origin.
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      const char* type =
          bytes == g_bodies.of_size(1) ? "text/plain; charset=utf-8" : "application/octet-stream";
      for (const auto& [name, value] : std::initializer_list<std::pair<const char*, const char*>>{
               {"Content-Type", type},
               {"X-Content-Type-Options", "nosniff"},
               {"Cache-Control", "no-cache"},
               {"Access-Control-Allow-Origin", "*"}})
        soup_message_headers_append(headers, name, value);
      webkit_uri_scheme_response_set_http_headers(response, headers);
      webkit_uri_scheme_response_set_content_type(response, type);
      webkit_uri_scheme_request_finish_with_response(request, response);
      g_object_unref(response);
      g_object_unref(stream);
      g_object_unref(request);
      g_bytes_unref(bytes);
    });
  });
}

void register_memory_scheme(WebKitWebView* view) {
  WebKitWebContext* context = webkit_web_view_get_context(view);
  webkit_web_context_register_uri_scheme(context, kMemoryScheme, answer_from_memory, nullptr,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kMemoryScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kMemoryScheme);
}

std::string memory_url(const std::string& path) {
  return std::string(kMemoryScheme) + "://localhost" + path;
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

void BM_FetchTinyMemoryAnswer(benchmark::State& state) {
  page_timed(state, "const t = performance.now(); for (let i = 0; i < " +
                        std::to_string(kRoundTrips) + "; i++) await (await fetch('" +
                        memory_url("/tiny") + "')).arrayBuffer(); return performance.now() - t;");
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

void BM_FetchMemoryAnswer(benchmark::State& state) {
  g_bodies.of_size(state.range(0));
  page_timed(state, "const t = performance.now(); const b = await (await fetch('" +
                        memory_url("/blob-" + std::to_string(state.range(0))) +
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

// What a page pays to have a new array of this size at all: allocating and filling it.
void BM_FreshArray(benchmark::State& state) {
  page_timed(state, "const t = performance.now(); const a = new Uint8Array(" +
                        std::to_string(state.range(0)) +
                        "); a.fill(7); const ms = performance.now() - t; return a[0] ? ms : -1;");
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The same bytes written and flushed to disk, as writeFile flushes them.
void BM_FsyncedCopy(benchmark::State& state) {
  std::string from = (g_work / ("blob-" + std::to_string(state.range(0)) + ".bin")).string();
  std::string command = "dd if='" + from + "' of='" + (g_work / "copy.bin").string() +
                        "' bs=4M conv=fsync status=none";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("dd failed");
  }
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
BENCHMARK(BM_FetchTinyMemoryAnswer)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BytesEchoPageShellPage)->Apply(sizes)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FetchSchemeFile)->Apply(sizes)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FetchMemoryAnswer)->Apply(sizes)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteFile)->Apply(sizes)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFile)->Apply(sizes)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CpSameFile)->Apply(sizes)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FreshArray)->Apply(sizes)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FsyncedCopy)->Apply(sizes)->UseRealTime()->Unit(benchmark::kMillisecond);

void write_blob(const std::filesystem::path& path, std::int64_t n) {
  std::ofstream out(path, std::ios::binary);
  std::string chunk(1 << 20, '\x5a');
  for (std::int64_t left = n; left > 0; left -= static_cast<std::int64_t>(chunk.size()))
    out.write(chunk.data(), std::min<std::int64_t>(left, chunk.size()));
}

// The shell's (this process's) peak resident memory over `body`, in MiB: the peak is reset first.
double peak_mib_during(const std::function<void()>& body) {
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  body();
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  return -1;
}

// The machine's memory over `body`, sampled every few milliseconds from /proc/meminfo: how far
// memory in use (MemTotal - MemAvailable) and shared memory (Shmem, where the memfds of
// transfers live, in both processes) rose above where they stood before, at their peaks, in MiB.
struct SystemPeaks {
  double used_mib = -1;
  double shmem_mib = -1;
};

SystemPeaks system_peaks_during(const std::function<void()>& body) {
  auto sample = [] {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    double kib = 0, total = 0, available = 0, shmem = 0;
    std::string unit;
    while (meminfo >> key >> kib) {
      std::getline(meminfo, unit);
      if (key == "MemTotal:") total = kib;
      if (key == "MemAvailable:") available = kib;
      if (key == "Shmem:") shmem = kib;
    }
    return std::pair{(total - available) / 1024.0, shmem / 1024.0};
  };
  const auto before = sample();
  std::atomic<bool> done{false};
  std::pair<double, double> most = before;
  std::thread sampler([&] {
    while (!done.load()) {
      const auto now = sample();
      most.first = std::max(most.first, now.first);
      most.second = std::max(most.second, now.second);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  body();
  done = true;
  sampler.join();
  return {most.first - before.first, most.second - before.second};
}

// The longest gap between turns of the event loop while it lives, in milliseconds.
class StallWatch {
 public:
  StallWatch() : source_(g_timeout_add(1, tick, this)) {}
  ~StallWatch() { g_source_remove(source_); }
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;
  double longest_ms() const { return longest_ms_; }

 private:
  using Clock = std::chrono::steady_clock;
  static gboolean tick(gpointer data) {
    auto* self = static_cast<StallWatch*>(data);
    const auto now = Clock::now();
    self->longest_ms_ = std::max(
        self->longest_ms_, std::chrono::duration<double, std::milli>(now - self->last_).count());
    self->last_ = now;
    return G_SOURCE_CONTINUE;
  }
  Clock::time_point last_ = Clock::now();
  double longest_ms_ = 0;
  guint source_;
};

// Reads a fetch's body to its end, keeping only its length: the page holds no copy.
constexpr const char* kDrainJs = R"(
      const drain = async (url) => {
        const reader = (await fetch(url)).body.getReader();
        let n = 0;
        for (;;) { const c = await reader.read(); if (c.done) return n; n += c.value.length; }
      };)";

struct Figures {
  double fetch_peak_mib = -1;
  double many_fetches_peak_mib = -1;
  double many_fetches_s = -1;
  double memory_one_by_one_s = -1;
  double info_idle_ms = -1;
  double tiny_idle_ms = -1;
  double info_behind_fetches_ms = -1;
  double tiny_behind_fetches_ms = -1;
  double info_behind_reads_ms = -1;
  double tiny_behind_reads_ms = -1;
  double write_stall_ms = -1;
  double many_stall_ms = -1;
  double write_peak_mib = -1;
  SystemPeaks write_system;
  double read_peak_mib = -1;
  SystemPeaks read_system;
  double longest_stall_ms = -1;
  double header_stall_ms = -1;
};
Figures g_figures;

constexpr int kManyFetches = 60;
constexpr std::int64_t kManyFetchedSize = 40'000'000;
constexpr int kBusyTransfers = 5;
constexpr std::int64_t kBusyReadSize = 200'000'000;
constexpr int kConcurrentFetches = 100;
constexpr int kConcurrentWrites = 20;
constexpr std::int64_t kFetchedFileSize = 50'000'000;
constexpr std::int64_t kWrittenSize = 200'000'000;
constexpr std::int64_t kArgumentSize = 100'000'000;

// 100 fetches of a 50 MB site file in flight at once: each reads its first chunk, then all stop.
void measure_concurrent_fetches() {
  g_figures.fetch_peak_mib = peak_mib_during([] {
    json done = uitest::call_js(g_view, "const n = " + std::to_string(kConcurrentFetches) + R"(;
      const stop = new AbortController();
      const firsts = [];
      for (let i = 0; i < n; i++)
        firsts.push(fetch('/blob-50mb.bin?' + i, {signal: stop.signal})
                        .then((r) => r.body.getReader().read()).then((c) => c.value.length));
      const got = await Promise.all(firsts);
      stop.abort();
      return got.length;)",
                                std::chrono::minutes(5));
    if (done != kConcurrentFetches) broken("fetches", done);
  });
}

// 60 fetches of a 40 MB site file at once, each read to its end: the shell's peak memory and the
// time until all are done, beside the same fetches answered from memory one after another.
void measure_many_fetches() {
  const std::string n = std::to_string(kManyFetches);
  g_figures.many_fetches_peak_mib = peak_mib_during([&] {
    json got = uitest::call_js(g_view,
                               std::string(kDrainJs) + "const n = " + n + R"(;
      const t = performance.now();
      const lengths = await Promise.all(Array.from({length: n}, (_, i) => drain('/blob-40mb.bin?' + i)));
      return {ms: performance.now() - t, whole: lengths.filter((l) => l === )" +
                                   std::to_string(kManyFetchedSize) + ").length};",
                               std::chrono::minutes(20));
    if (got["whole"] != kManyFetches) broken("many fetches", got);
    g_figures.many_fetches_s = got.value("ms", -1000.0) / 1000.0;
  });
  g_bodies.of_size(kManyFetchedSize);
  json got = uitest::call_js(
      g_view,
      std::string(kDrainJs) + "const n = " + n + R"(;
      const t = performance.now();
      for (let i = 0; i < n; i++) await drain()" +
          json(memory_url("/blob-" + std::to_string(kManyFetchedSize))).dump() + R"();
      return performance.now() - t;)",
      std::chrono::minutes(20));
  g_figures.memory_one_by_one_s = got.is_number() ? got.get<double>() / 1000.0 : -1;
}

// A command round trip and a tiny fetch, as the page sees them, on an idle page or while
// kBusyTransfers transfers are in flight all along: each of those lanes starts `transfer` (a
// script's expression of the lane `i` and its round `k`) again as soon as the last one ends. The
// page's clock counts whole milliseconds, so each figure is the mean of a burst of calls one after
// another; the slowest of five bursts is kept.
std::pair<double, double> info_and_tiny_ms(const std::string& transfer) {
  json got = uitest::call_js(g_view,
                             std::string(kDrainJs) + "const lanes = " +
                                 (transfer.empty() ? "0" : std::to_string(kBusyTransfers)) + R"(;
      let stop = false;
      const busy = Promise.all(Array.from({length: lanes}, async (_, i) => {
        for (let k = 0; !stop; k++) await )" +
                                 (transfer.empty() ? "0" : transfer) +
                                 R"(;
      }));
      if (lanes) await new Promise((r) => setTimeout(r, 300));
      const burst = 10;
      let info = 0, tiny = 0;
      for (let i = 0; i < 5; i++) {
        let t = performance.now();
        for (let j = 0; j < burst; j++) await window.__qmInvoke('qm_info', {});
        info = Math.max(info, (performance.now() - t) / burst);
        t = performance.now();
        for (let j = 0; j < burst; j++) await (await fetch('/tiny.txt?' + i + '-' + j)).arrayBuffer();
        tiny = Math.max(tiny, (performance.now() - t) / burst);
        await new Promise((r) => setTimeout(r, 50));
      }
      stop = true;
      await busy;
      return {info, tiny};)",
                             std::chrono::minutes(10));
  if (!got.is_object() || !got["info"].is_number() || !got["tiny"].is_number()) {
    broken("waits", got);
    return {-1, -1};
  }
  return {got["info"].get<double>(), got["tiny"].get<double>()};
}

void measure_waits_behind_transfers() {
  std::tie(g_figures.info_idle_ms, g_figures.tiny_idle_ms) = info_and_tiny_ms("");
  std::tie(g_figures.info_behind_fetches_ms, g_figures.tiny_behind_fetches_ms) =
      info_and_tiny_ms("drain('/blob-50mb.bin?b' + i + '-' + k)");
  const auto path = g_work / "busy-read.bin";
  write_blob(path, kBusyReadSize);
  std::tie(g_figures.info_behind_reads_ms, g_figures.tiny_behind_reads_ms) =
      info_and_tiny_ms("window.quillmarDesktop.readFile(" + json(path.string()).dump() + ")");
  std::filesystem::remove(path);
}

// The event loop's longest stall while one 100 MB array is written to a file.
void measure_write_stall() {
  const std::string path = (g_work / "stall.bin").string();
  json made = uitest::call_js(g_view, fill(kArgumentSize) + "window.__benchData = data; return 1;",
                              std::chrono::minutes(1));
  if (made != 1) broken("array", made);
  StallWatch watch;
  json done = uitest::call_js(g_view,
                              "await window.quillmarDesktop.writeFile(" + json(path).dump() +
                                  ", window.__benchData); delete window.__benchData; return 1;",
                              std::chrono::minutes(5));
  if (done != 1) broken("write", done);
  g_figures.write_stall_ms = watch.longest_ms();
  std::filesystem::remove(path);
}

// 20 writes of one 200 MB array at once, each to its own file.
void measure_concurrent_writes() {
  const std::string folder = g_work.string();
  // The array is made before the measure starts: it is the page's own, not the transfers'.
  json made = uitest::call_js(g_view, fill(kWrittenSize) + "window.__benchData = data; return 1;",
                              std::chrono::minutes(1));
  if (made != 1) broken("array", made);
  StallWatch watch;
  g_figures.write_system = system_peaks_during([&] {
    g_figures.write_peak_mib = peak_mib_during([&] {
      json done = uitest::call_js(g_view,
                                  "const data = window.__benchData, dir = " + json(folder).dump() +
                                      ";" + R"(
      const writes = [];
      for (let i = 0; i < )" + std::to_string(kConcurrentWrites) +
                                      R"(; i++)
        writes.push(window.quillmarDesktop.writeFile(dir + '/many-' + i + '.bin', data));
      await Promise.all(writes);
      return writes.length;)",
                                  std::chrono::minutes(10));
      if (done != kConcurrentWrites) broken("writes", done);
    });
  });
  g_figures.many_stall_ms = std::max(g_figures.many_stall_ms, watch.longest_ms());
  uitest::call_js(g_view, "delete window.__benchData; return 1;");
  for (int i = 0; i < kConcurrentWrites; ++i)
    std::filesystem::remove(g_work / ("many-" + std::to_string(i) + ".bin"));
}

// 20 reads of one 200 MB file at once; the page keeps only each answer's length.
void measure_concurrent_reads() {
  const auto path = g_work / "many-read.bin";
  write_blob(path, kWrittenSize);
  StallWatch watch;
  g_figures.read_system = system_peaks_during([&] {
    g_figures.read_peak_mib = peak_mib_during([&] {
      json done = uitest::call_js(g_view,
                                  "const path = " + json(path.string()).dump() + R"(;
      const reads = [];
      for (let i = 0; i < )" + std::to_string(kConcurrentWrites) +
                                      R"(; i++)
        reads.push(window.quillmarDesktop.readFile(path).then((b) => b.length));
      const lengths = await Promise.all(reads);
      return lengths.filter((n) => n === )" +
                                      std::to_string(kWrittenSize) + R"().length;)",
                                  std::chrono::minutes(10));
      if (done != kConcurrentWrites) broken("reads", done);
    });
  });
  g_figures.many_stall_ms = std::max(g_figures.many_stall_ms, watch.longest_ms());
  std::filesystem::remove(path);
}

// The longest gap between turns of the event loop while a command with a 100 MB JSON argument is
// sent and answered.
void measure_stall() {
  StallWatch watch;
  json done = uitest::call_js(g_view,
                              "const big = 'a'.repeat(" + std::to_string(kArgumentSize) +
                                  R"(); const t0 = performance.now();
      const answer = await window.__qmInvoke('qm_info', {big}).then(() => 'ok', (e) => String(e));
      return answer;)",
                              std::chrono::minutes(5));
  if (done != "ok") broken("argument", done);
  g_figures.longest_stall_ms = watch.longest_ms();
}

// The same for a 100 MB header value, on a command that reads no headers.
void measure_header_stall() {
  StallWatch watch;
  json done = uitest::call_js(g_view,
                              "const big = 'a'.repeat(" + std::to_string(kArgumentSize) +
                                  R"();
      return await window.__qmInvoke('qm_info', {}, {headers: {'x-qm-pad': big}})
          .then(() => 'ok', (e) => String(e));)",
                              std::chrono::minutes(5));
  if (done != "ok") broken("header", done);
  g_figures.header_stall_ms = watch.longest_ms();
}

// Prints what each run measured, then the ratios this design is judged by: a command round trip
// against a tiny fetch, and the channel's and the file commands' throughput against a fetch of a
// scheme file of the same size. Each ratio is of the medians of the cases' runs: a case's first run
// in the process pays for what warms up (threads, caches), and the runs are interleaved so that
// neither side of a pair is always the one that runs first or under a passing load.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs)
      if (run.run_type == Run::RT_Iteration && run.iterations > 0)
        runs_[run.benchmark_name()].push_back(run.GetAdjustedRealTime());
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratios() {
    for (auto& [name, times] : runs_) {
      std::sort(times.begin(), times.end());
      const std::size_t n = times.size();
      seconds_[name] = n % 2 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
    }
    auto ratio = [&](const std::string& a, const std::string& b) {
      auto x = seconds_.find(a), y = seconds_.find(b);
      if (x == seconds_.end() || y == seconds_.end() || x->second <= 0) return;
      std::printf("%-58s %8.2f\n", (b + " / " + a).c_str(), y->second / x->second);
    };
    std::printf(
        "\nspeed-up of the first over the second (time of the second / time of the first)\n");
    ratio("BM_CommandRoundTrip/manual_time", "BM_FetchTinyFile/manual_time");
    ratio("BM_FetchTinyFile/manual_time", "BM_FetchTinyMemoryAnswer/manual_time");
    for (std::int64_t n : {64 << 10, 1 << 20, 16 << 20, 128 << 20}) {
      auto arg = "/" + std::to_string(n);
      ratio("BM_FetchSchemeFile" + arg + "/manual_time",
            "BM_FetchMemoryAnswer" + arg + "/manual_time");
      ratio("BM_BytesEchoPageShellPage" + arg + "/manual_time",
            "BM_FetchSchemeFile" + arg + "/manual_time");
      ratio("BM_ReadFile" + arg + "/manual_time", "BM_FetchSchemeFile" + arg + "/manual_time");
      ratio("BM_ReadFile" + arg + "/manual_time", "BM_CpSameFile" + arg + "/real_time");
      ratio("BM_WriteFile" + arg + "/manual_time", "BM_CpSameFile" + arg + "/real_time");
      ratio("BM_WriteFile" + arg + "/manual_time", "BM_FsyncedCopy" + arg + "/real_time");
      ratio("BM_ReadFile" + arg + "/manual_time", "BM_FreshArray" + arg + "/manual_time");
    }
    // The goals, each as the figure it is judged by.
    auto seconds = [&](const std::string& name) {
      auto it = seconds_.find(name);
      return it == seconds_.end() ? -1.0 : it->second;
    };
    const std::string big = "/" + std::to_string(128 << 20);
    std::printf("\ngoals\n");
    std::printf(
        "%-66s %8.2f  (at most 0.5)\n", "command round trip / tiny scheme fetch (time)",
        seconds("BM_CommandRoundTrip/manual_time") / seconds("BM_FetchTinyFile/manual_time"));
    for (std::int64_t n : {16 << 20, 128 << 20})
      std::printf("%-66s %8.2f  (at least 1.0)\n",
                  ("scheme fetch " + std::to_string(n >> 20) +
                   " MiB speed / in-memory answer speed (memory time / file time)")
                      .c_str(),
                  seconds("BM_FetchMemoryAnswer/" + std::to_string(n) + "/manual_time") /
                      seconds("BM_FetchSchemeFile/" + std::to_string(n) + "/manual_time"));
    std::printf(
        "%-66s %8.2f  (at most 1.0)\n", "tiny scheme fetch / tiny in-memory answer (time)",
        seconds("BM_FetchTinyFile/manual_time") / seconds("BM_FetchTinyMemoryAnswer/manual_time"));
    std::printf("%-66s %8.2f  (at most 1.0)\n",
                "60 concurrent 40 MB fetches / the same from memory one by one (time)",
                g_figures.many_fetches_s / g_figures.memory_one_by_one_s);
    std::printf("%-66s %8.0f MiB (below 512)\n", "shell peak memory, 60 concurrent 40 MB fetches",
                g_figures.many_fetches_peak_mib);
    std::printf("%-66s %8.2f  (at most 2)\n",
                "info() behind five 50 MB fetches / info() on an idle page (time)",
                g_figures.info_behind_fetches_ms / g_figures.info_idle_ms);
    std::printf("%-66s %8.2f\n", "info() behind five 200 MB readFiles / idle info() (time)",
                g_figures.info_behind_reads_ms / g_figures.info_idle_ms);
    std::printf("%-66s %8.1f ms (at most 16)\n", "event loop's longest stall, 100 MB writeFile",
                g_figures.write_stall_ms);
    std::printf("%-66s %8.2f  (at most 1.25)\n", "readFile 128 MiB / fresh 128 MiB array (time)",
                seconds("BM_ReadFile" + big + "/manual_time") /
                    seconds("BM_FreshArray" + big + "/manual_time"));
    std::printf("%-66s %8.2f  (at least 0.8)\n",
                "writeFile 128 MiB speed / fsynced copy speed (dd time / write time)",
                seconds("BM_FsyncedCopy" + big + "/real_time") /
                    seconds("BM_WriteFile" + big + "/manual_time"));
    const auto mib = [](const char* what, double value) {
      std::printf("%-66s %8.0f MiB\n", what, value);
    };
    mib("shell peak memory, 100 concurrent fetches of a 50 MB file", g_figures.fetch_peak_mib);
    mib("shell peak memory, 20 concurrent 200 MB writes", g_figures.write_peak_mib);
    mib("system memory in use, peak rise, same writes", g_figures.write_system.used_mib);
    mib("shared memory (memfds), peak rise, same writes", g_figures.write_system.shmem_mib);
    mib("shell peak memory, 20 concurrent 200 MB reads", g_figures.read_peak_mib);
    mib("system memory in use, peak rise, same reads", g_figures.read_system.used_mib);
    mib("shared memory (memfds), peak rise, same reads", g_figures.read_system.shmem_mib);
    std::printf("%-66s %8.1f ms\n", "event loop's longest stall, 100 MB text argument",
                g_figures.longest_stall_ms);
    std::printf("%-66s %8.1f ms\n", "event loop's longest stall, 100 MB header value",
                g_figures.header_stall_ms);
    std::printf("%-66s %8.1f ms\n",
                "event loop's longest stall, 20 concurrent 200 MB writes, reads",
                g_figures.many_stall_ms);
    const auto ms = [](const char* what, double value) {
      std::printf("%-66s %8.2f ms\n", what, value);
    };
    ms("info() round trip, idle page (slowest burst mean)", g_figures.info_idle_ms);
    ms("tiny fetch, idle page (slowest burst mean)", g_figures.tiny_idle_ms);
    ms("info() round trip behind five 50 MB fetches", g_figures.info_behind_fetches_ms);
    ms("tiny fetch behind five 50 MB fetches", g_figures.tiny_behind_fetches_ms);
    ms("info() round trip behind five 200 MB readFiles", g_figures.info_behind_reads_ms);
    ms("tiny fetch behind five 200 MB readFiles", g_figures.tiny_behind_reads_ms);
    std::printf("%-66s %8.2f s\n", "60 concurrent 40 MB fetches, until all are done",
                g_figures.many_fetches_s);
    std::printf("%-66s %8.2f s\n", "the same 60 from memory, one after another",
                g_figures.memory_one_by_one_s);
  }

 private:
  std::map<std::string, std::vector<double>> runs_;
  std::map<std::string, double> seconds_;  // the median of each case's runs
};

}  // namespace

int main(int argc, char** argv) {
  // Five interleaved runs of each case unless the command line asks otherwise (its flags come
  // after these, so they win).
  std::vector<char*> args{argv[0], const_cast<char*>("--benchmark_repetitions=5"),
                          const_cast<char*>("--benchmark_enable_random_interleaving=true")};
  args.insert(args.end(), argv + 1, argv + argc);
  int arg_count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&arg_count, args.data());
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
  write_blob(g_site / "blob-50mb.bin", kFetchedFileSize);
  write_blob(g_site / "blob-40mb.bin", kManyFetchedSize);
  for (std::int64_t n : {64 << 10, 1 << 20, 16 << 20, 128 << 20}) {
    write_blob(g_site / ("blob-" + std::to_string(n) + ".bin"), n);
    write_blob(g_work / ("blob-" + std::to_string(n) + ".bin"), n);
  }
  std::filesystem::create_directories(home.data() / "com.quillmar.orvane");
  std::ofstream(home.data() / "com.quillmar.orvane" / "grants.json")
      << json({{"files", json::array()}, {"dirs", {g_work.string()}}}).dump();

  const uitest::ShellRun run = uitest::launch_shell(g_site, {}, [](platform::App& app) {
    g_view = app.windows().find("main")->view;
    uitest::wait_for_load(g_view);
    register_memory_scheme(g_view);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // QM_NO_LOAD=1 with --benchmark_filter measures only the chosen benchmarks.
    g_bodies.clear();
    if (!std::getenv("QM_NO_LOAD")) {
      measure_stall();
      measure_header_stall();
      measure_write_stall();
      // QM_STALL_ONLY=1 with --benchmark_filter='^$' measures the stalls alone, in seconds;
      // QM_FETCHES_ONLY=1 the waits behind transfers and the many fetches after them;
      // QM_WAITS_ONLY=1 the waits alone.
      if (std::getenv("QM_WAITS_ONLY")) {
        measure_waits_behind_transfers();
      } else if (std::getenv("QM_FETCHES_ONLY")) {
        measure_waits_behind_transfers();
        measure_many_fetches();
      } else if (!std::getenv("QM_STALL_ONLY")) {
        measure_waits_behind_transfers();
        measure_many_fetches();
        measure_concurrent_fetches();
        measure_concurrent_writes();
        measure_concurrent_reads();
      }
    }
    reporter.print_ratios();
  });
  // A measurement that failed is a bench that no longer works.
  return g_broken ? 1 : uitest::bench_exit_status(run);
}
