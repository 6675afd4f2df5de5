// An MCP request through the local control server, the hub page's listener and back: the latency
// one client sees (p50, p99), alone and with 16 clients at once. Each client keeps one connection
// and one MCP session. Run under Xvfb: xvfb-run -a dbus-run-session -- ./bench_ui_control
//
// The event loop here sleeps in poll as the shell's own loop does, so work posted to it from
// another thread or a web process runs as soon as it arrives; a loop that naps between turns would
// add its nap to every hop and hide where the time goes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <numeric>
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

// Runs the event loop until `done` holds or `limit` has passed. A thread that makes `done` hold
// wakes the loop (g_main_context_wakeup).
bool run_loop_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  // Wakes the loop now and then, only to look at the deadline.
  const guint tick = g_timeout_add(
      100, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && Clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return done();
}

// Calls an async function body in the page and answers its JSON result, or {"error"}.
json call_in_page(WebKitWebView* view, const std::string& body, std::chrono::milliseconds limit) {
  struct Result {
    bool done = false;
    json value;
  };
  // Heap-held and leaked when the call outlives the wait: the callback may still come.
  auto* result = new Result();
  const std::string wrapped = "return JSON.stringify(await (async () => { " + body + " })());";
  webkit_web_view_call_async_javascript_function(
      view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* r = static_cast<Result*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), res, &error);
        if (value) {
          char* text = jsc_value_to_string(value);
          r->value = json::parse(text ? text : "null", nullptr, false);
          g_free(text);
          g_object_unref(value);
        } else {
          r->value = {{"error", error ? error->message : "unknown"}};
        }
        if (error) g_error_free(error);
        r->done = true;
      },
      result);
  if (!run_loop_until([result] { return result->done; }, limit)) return {{"error", "timeout"}};
  json value = std::move(result->value);
  delete result;
  return value;
}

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
        g_main_context_wakeup(nullptr);
      });
    // The hub answers on this thread's event loop, so it runs while the clients wait.
    run_loop_until([&] { return finished.load() == clients; }, std::chrono::minutes(5));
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
    state.counters["mean_ms"] = std::accumulate(all.begin(), all.end(), 0.0) / all.size();
    state.counters["requests"] = static_cast<double>(all.size());
  }
  state.SetItemsProcessed(state.iterations() * clients * kRequestsPerClient);
}

// The yardstick for the above, in the same run: a command's round trip from the hub page to the
// shell and back (one that answers at once), timed in the page. The page's clock counts whole
// milliseconds, coarser than one round trip, so the median is taken over runs of twenty calls in a
// row (each divided by twenty); the 99th percentile is of single calls, the mean of them all.
void BM_PageCommandRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    const json seen = call_in_page(g_hub, R"(
      const single = [];
      const runs = [];
      for (let r = 0; r < 100; ++r) {
        const first = performance.now();
        for (let i = 0; i < 20; ++i) {
          const start = performance.now();
          await quillmarDesktop.control.server();
          single.push(performance.now() - start);
        }
        runs.push((performance.now() - first) / 20);
      }
      const order = (a, b) => a - b;
      single.sort(order);
      runs.sort(order);
      return {p50: runs[49], p99: single[1979], total: single.reduce((a, b) => a + b, 0),
              calls: single.length};)",
                                   std::chrono::minutes(2));
    if (!seen.contains("p50")) {
      state.SkipWithError("the page's commands did not answer");
      return;
    }
    state.SetIterationTime(seen["total"].get<double>() / 1000.0);
    state.counters["p50_ms"] = seen["p50"].get<double>();
    state.counters["p99_ms"] = seen["p99"].get<double>();
    state.counters["mean_ms"] = seen["total"].get<double>() / seen["calls"].get<double>();
    state.counters["requests"] = seen["calls"].get<double>();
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
