// An MCP request through the local control server, the hub page's listener and back: the latency
// one client sees (p50, p99), alone and with 16 clients at once. Each client keeps one connection
// and one MCP session. Run under Xvfb: xvfb-run -a dbus-run-session -- ./bench_ui_control
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/raw_http.h"
#include "harness.h"
#include "platform/app.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kRequestsPerClient = 1000;

WebKitWebView* g_hub = nullptr;
std::uint16_t g_port = 0;
std::string g_token;

// The hub page answers every request at once.
constexpr const char* kHubListener = R"(
  quillmarDesktop.control.onRequest((message, session, reply) => {
    if (!('id' in message) || !('method' in message)) return reply(null);
    reply({jsonrpc: '2.0', id: message.id, result: {tools: []}});
  });
  return await quillmarDesktop.control.start();)";

std::string post(const std::string& body, const std::string& session) {
  std::string text = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(g_port) +
                     "\r\nAuthorization: Bearer " + g_token +
                     "\r\nContent-Type: application/json\r\n";
  if (!session.empty()) text += "Mcp-Session-Id: " + session + "\r\n";
  return text + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One client: initializes, then sends its requests one after another; answers each latency in
// milliseconds, or nothing when an answer was wrong.
std::vector<double> run_client() {
  testing_support::RawConnection connection(g_port);
  if (!connection.connected() ||
      !connection.send(post(R"({"jsonrpc":"2.0","id":0,"method":"initialize"})", "")))
    return {};
  const auto made = connection.read();
  const std::string session = made.header("Mcp-Session-Id").value_or("");
  if (made.status != 200 || session.empty()) return {};
  std::vector<double> ms;
  ms.reserve(kRequestsPerClient);
  for (int i = 1; i <= kRequestsPerClient; ++i) {
    const std::string request = post(
        R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"tools/list"})", session);
    const auto start = Clock::now();
    if (!connection.send(request) || connection.read().status != 200) return {};
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return ms;
}

double percentile(std::vector<double>& sorted, double p) {
  const auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
  return sorted[index];
}

void BM_McpRequestThroughTheHub(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<std::vector<double>> results(clients);
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int c = 0; c < clients; ++c)
      threads.emplace_back([&, c] {
        results[c] = run_client();
        finished.fetch_add(1);
      });
    // The hub answers on this thread's event loop, so it spins while the clients wait.
    uitest::wait_until([&] { return finished.load() == clients; }, std::chrono::minutes(5));
    for (auto& t : threads) t.join();
    const double total = std::chrono::duration<double>(Clock::now() - start).count();

    std::vector<double> all;
    for (const auto& r : results) {
      if (r.size() != kRequestsPerClient) {
        state.SkipWithError("a client's request failed");
        return;
      }
      all.insert(all.end(), r.begin(), r.end());
    }
    std::ranges::sort(all);
    state.SetIterationTime(total);
    state.counters["p50_ms"] = percentile(all, 0.50);
    state.counters["p99_ms"] = percentile(all, 0.99);
    state.counters["requests"] = static_cast<double>(all.size());
  }
  state.SetItemsProcessed(state.iterations() * clients * kRequestsPerClient);
}

// The yardstick for the above, in the same run: a command's round trip from the hub page to the
// shell and back (one that answers at once), timed in the page.
void BM_PageCommandRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    const json seen = uitest::call_js(g_hub, R"(
      const ms = [];
      for (let i = 0; i < 1000; ++i) {
        const start = performance.now();
        await quillmarDesktop.control.server();
        ms.push(performance.now() - start);
      }
      ms.sort((a, b) => a - b);
      return {p50: ms[499], p99: ms[989], total: ms.reduce((a, b) => a + b, 0)};)",
                                      std::chrono::minutes(2));
    if (!seen.contains("p50")) {
      state.SkipWithError("the page's commands did not answer");
      return;
    }
    state.SetIterationTime(seen["total"].get<double>() / 1000.0);
    state.counters["p50_ms"] = seen["p50"].get<double>();
    state.counters["p99_ms"] = seen["p99"].get<double>();
  }
}

BENCHMARK(BM_PageCommandRoundTrip)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK(BM_McpRequestThroughTheHub)
    ->Arg(1)
    ->Arg(16)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  uitest::TempHome home;
  bool measured = false;
  const uitest::ShellRun run =
      uitest::launch_shell(uitest::fixture_site("bench"), {}, [&](platform::App& app) {
        g_hub = uitest::loaded_hub(app);
        const json info = g_hub ? uitest::call_js(g_hub, kHubListener) : json();
        if (!info.contains("port")) {
          std::fprintf(stderr, "the control server did not start: %s\n", info.dump().c_str());
          return;
        }
        g_port = info["port"];
        g_token = info["token"];
        benchmark::RunSpecifiedBenchmarks();
        measured = true;
      });
  // A shell that never ran the body, or a server that never started, is a bench that no longer
  // works.
  return measured ? uitest::bench_exit_status(run) : 1;
}
