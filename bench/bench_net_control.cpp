// The control server under attack from this machine: a normal request's latency while each
// attack runs, and the process's peak memory meanwhile (figures, not assertions). The hub is
// played in process and echoes the message's params, so an answer is as large as its request.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/raw_http.h"
#include "control/control.h"

namespace {

using nlohmann::json;
using testing_support::RawConnection;
using namespace std::chrono_literals;

// A memory figure of this process in MiB: "VmHWM:" (peak since the last reset) or "VmRSS:".
double memory_mib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  // Matches a line such as "VmHWM: 20480 kB": stod skips the blanks after the field name and stops
  // at the unit, and 20480 / 1024 gives 20 MiB.
  while (std::getline(status, line))
    if (line.starts_with(field)) return std::stod(line.substr(field.size())) / 1024.0;
  // Reached when the file cannot be read or has no such field, so 0 means unknown.
  return 0;
}

// On Linux, writing 5 to clear_refs brings VmHWM down to the current resident size. If the file
// cannot be opened the old peak stays, and a later reading covers the process's whole life.
void reset_peak() {
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  [[maybe_unused]] const auto n = ::write(fd, "5", 1);
  ::close(fd);
}

// What the attacker knows of the server: its port and token.
struct Target {
  std::uint16_t port;
  std::string token;
  std::string request(std::string_view body) const {
    return "POST /control HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nAuthorization: Bearer " + token +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + std::string(body);
  }
};

// Runs the control server inside the benchmark process, so the memory figures include it. The hub
// callback captures this, so the object must stay in place while the server runs.
class Server {
 public:
  Server() : control_(control::ControlOptions{47700, 5s}) {
    const auto info = control_.start([this](control::HubRequest request, auto) {
      // A message without params gets a null result. The timed request is of that kind, so its
      // answer stays small whatever the load is.
      const json params = request.message.value("params", json());
      control_.reply(
          request.id,
          json{{"jsonrpc", "2.0"}, {"id", request.message.value("id", json())}, {"result", params}},
          false);
    });
    port_ = (*info)["port"].get<std::uint16_t>();
    token_ = (*info)["token"].get<std::string>();
  }
  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  std::string request(std::string_view body) const {
    return "POST /control HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
           "\r\nAuthorization: Bearer " + token_ +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + std::string(body);
  }

 private:
  control::Control control_;
  std::uint16_t port_ = 0;
  std::string token_;
};

// The values travel as numbers: the benchmark argument is cast to Attack, passed to the child
// process as decimal text and cast back there. They must stay contiguous, since the benchmark runs
// every value from kNone to kNeverRead.
enum Attack { kNone, kSlowHeads, kStalledBodies, kThousand, kLargeRequests, kNeverRead };

// Runs one attack on threads of its own until it goes.
class Attacker {
 public:
  // Some threads keep a reference to the target, so it must outlive this object; main declares it
  // first for that reason.
  Attacker(const Target& server, Attack attack) {
    // The JSON around the filler takes 49 bytes, so the body is 4 MiB - 64 + 49, which is 15 bytes
    // under 4 MiB.
    const std::string big = server.request(R"({"jsonrpc":"2.0","id":1,"method":"a","params":")" +
                                           std::string(4 * 1024 * 1024 - 64, 'x') + "\"}");
    switch (attack) {
      case kNone:
        break;
      case kSlowHeads:
      case kStalledBodies:
        threads_.emplace_back([this, &server, attack] {
          std::vector<std::unique_ptr<RawConnection>> peers;
          const std::string head =
              "POST /control HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port) +
              "\r\nContent-Length: 10\r\n\r\n";
          while (running_) {
            // Those the server closed come back, as a determined attacker's would.
            peers.erase(
                std::remove_if(peers.begin(), peers.end(), [](auto& p) { return !p->send(" "); }),
                peers.end());
            // Tops the set up to 200 on each pass, replacing the peers whose one-byte send has
            // just failed.
            while (peers.size() < 200) {
              peers.push_back(std::make_unique<RawConnection>(server.port));
              // Neither text is a whole request: one stops inside a header, the other promises ten
              // body bytes and sends none. The space sent on each later pass adds one byte, so a
              // stalled body still open after ten passes has all it promised.
              peers.back()->send(attack == kSlowHeads ? "POST /control HTTP/1.1\r\nX-A: " : head);
            }
            std::this_thread::sleep_for(1s);
          }
        });
        break;
      case kThousand:
        // These connections send nothing and stay open until the destructor.
        for (int i = 0; i < 1000; ++i)
          held_.push_back(std::make_unique<RawConnection>(server.port));
        break;
      case kLargeRequests:
        // Six threads with batches of ten give up to 60 connections, or about 240 MiB of requests.
        // Each thread copies big, because the constructor's own string is gone once it returns.
        for (int t = 0; t < 6; ++t)
          threads_.emplace_back([this, &server, big] {
            while (running_) {
              std::vector<std::unique_ptr<RawConnection>> batch;
              for (int i = 0; i < 10 && running_; ++i) {
                batch.push_back(std::make_unique<RawConnection>(server.port));
                batch.back()->send(big);
              }
              for (auto& c : batch) c->read();
            }
          });
        break;
      case kNeverRead:
        for (int i = 0; i < 64; ++i) {
          held_.push_back(std::make_unique<RawConnection>(server.port));
          // The raw pointer stays valid while held_ grows, as only the unique_ptr moves. Each
          // connection has its own thread because a send of this size can block when the other end
          // stops reading.
          threads_.emplace_back([c = held_.back().get(), big] { c->send(big); });
        }
        break;
    }
  }
  ~Attacker() {
    running_ = false;
    // The shutdowns come before the joins because a kNeverRead thread may still be inside send on
    // one of these connections.
    for (auto& c : held_) c->shutdown();
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> running_{true};
  std::vector<std::unique_ptr<RawConnection>> held_;
  std::vector<std::thread> threads_;
};

// The attack runs in a process of its own, so the figures are the server's alone.
class AttackProcess {
 public:
  AttackProcess(const Server& server, Attack attack) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    const std::string which = std::to_string(attack), port = std::to_string(server.port());
    // Five entries before the null, matching the argc == 5 test in main. The strings behind the
    // pointers are named locals so that they last through the spawn.
    const char* argv[] = {self.c_str(),           "--attack", which.c_str(), port.c_str(),
                          server.token().c_str(), nullptr};
    if (::posix_spawn(&pid_, self.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ))
      pid_ = -1;
  }
  ~AttackProcess() {
    // A failed spawn leaves -1 here, and kill with -1 would signal every process this user may
    // signal. After a good spawn, waitpid reaps the child, so the next run starts with it gone.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

void BM_ControlRequestUnderAttack(benchmark::State& state) {
  Server server;
  const std::string honest = server.request(R"({"jsonrpc":"2.0","id":2,"method":"a"})");
  const double before = memory_mib("VmRSS:");
  reset_peak();
  AttackProcess attacker(server, static_cast<Attack>(state.range(0)));
  // Gives the child time to start and open its connections before the first timed request.
  std::this_thread::sleep_for(500ms);
  std::int64_t failed = 0;
  for (auto _ : state) {
    RawConnection c(server.port());
    c.set_read_timeout(10s);
    // A failed send or any status but 200 is counted and the loop goes on, so the latency includes
    // failed requests too.
    if (!c.send(honest) || c.read().status != 200) ++failed;
  }
  state.counters["failed"] = static_cast<double>(failed);
  state.counters["peak_MiB"] = memory_mib("VmHWM:");
  state.counters["start_MiB"] = before;
}
BENCHMARK(BM_ControlRequestUnderAttack)
    ->ArgName("attack")
    ->DenseRange(kNone, kNeverRead)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Checked before the benchmark library sees the arguments, since the child is this same program
  // started with a different command line.
  if (argc == 5 && std::string_view(argv[1]) == "--attack") {
    const Target target{static_cast<std::uint16_t>(std::stoi(argv[3])), argv[4]};
    Attacker attacker(target, static_cast<Attack>(std::stoi(argv[2])));
    ::pause();  // until the benchmark ends it
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
