// mDNS between two hosts: each test host is a network namespace of its own, joined to the other by
// a veth pair, with a private /run holding its own D-Bus system bus and Avahi daemon. The driver
// tests/netns/mdns_tool.cpp runs inside each and answers one line per command.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

const std::string kSuffix = std::to_string(getpid());

bool sh(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The script each test host runs: a private /run, its daemons, the driver, then the daemons stopped
// by their PIDs.
constexpr const char* kHostScript = R"sh(
set -u
mount -t tmpfs tmpfs /run || exit 90
mkdir -p /run/dbus /run/avahi-daemon
if [ -n "$QM_AVAHI_CONF" ]; then
  dbus-daemon --system --fork || exit 91
  avahi-daemon -D --no-drop-root --no-chroot --no-rlimits -f "$QM_AVAHI_CONF" || exit 92
fi
"$QM_TOOL"
status=$?
for pidfile in /run/avahi-daemon/pid /run/dbus/pid; do
  [ -f "$pidfile" ] && kill "$(cat "$pidfile")" 2>/dev/null
done
exit $status
)sh";

// One test host: the driver's standard input and output, and its process.
class TestHost {
 public:
  TestHost(const std::string& ns, const std::optional<std::string>& avahi_conf) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      setenv("QM_TOOL", QM_MDNS_TOOL, 1);
      setenv("QM_AVAHI_CONF", avahi_conf.value_or("").c_str(), 1);
      execlp("ip", "ip", "netns", "exec", ns.c_str(), "unshare", "-m", "--propagation", "private",
             "sh", "-c", kHostScript, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~TestHost() {
    if (to_ >= 0) close(to_);  // the driver ends, then the script stops the daemons
    if (pid_ > 0) {
      for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (kill(pid_, 0) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    if (from_ >= 0) close(from_);
  }
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  // The driver's answer to one command, or "<no answer>" after 20 s.
  std::string ask(const std::string& line) {
    const std::string request = line + "\n";
    if (write(to_, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
      return "<no answer>";
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char c = 0;
      if (read(from_, &c, 1) != 1) break;
      if (c == '\n') return answer;
      answer += c;
    }
    return "<no answer>";
  }

  // Asks until the answer is `want` (the daemons take a moment to come up).
  std::string ask_until(const std::string& line, const std::string& want, int tries) {
    std::string answer;
    for (int i = 0; i < tries; ++i) {
      answer = ask(line);
      if (answer == want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return answer;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

class MdnsBetweenHosts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) {
      skip_ = "network namespaces need root";
      return;
    }
    const std::string a = "qmA" + kSuffix, b = "qmB" + kSuffix, c = "qmC" + kSuffix;
    const std::string va = "qva" + kSuffix, vb = "qvb" + kSuffix;
    const bool made =
        sh("ip netns add " + a) && sh("ip netns add " + b) && sh("ip netns add " + c) &&
        sh("ip link add " + va + " type veth peer name " + vb) &&
        sh("ip link set " + va + " netns " + a) && sh("ip link set " + vb + " netns " + b) &&
        sh("ip -n " + a + " addr add 10.77.0.1/24 dev " + va) &&
        sh("ip -n " + b + " addr add 10.77.0.2/24 dev " + vb) &&
        sh("ip -n " + a + " link set " + va + " up") &&
        sh("ip -n " + b + " link set " + vb + " up") && sh("ip -n " + a + " link set lo up") &&
        sh("ip -n " + b + " link set lo up") && sh("ip -n " + c + " link set lo up");
    if (!made) {
      skip_ = "network namespaces cannot be made here";
      return;
    }
    dir_ = fs::temp_directory_path() / ("qm-netns-" + kSuffix);
    fs::create_directories(dir_);
    conf_a_ = write_conf("qmhosta", va);
    conf_b_ = write_conf("qmhostb", vb);
  }

  static void TearDownTestSuite() {
    for (const char* ns : {"qmA", "qmB", "qmC"}) sh("ip netns del " + std::string(ns) + kSuffix);
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  static std::string write_conf(const std::string& host, const std::string& iface) {
    const fs::path path = dir_ / (host + ".conf");
    std::ofstream(path) << "[server]\nhost-name=" << host << "\nuse-ipv4=yes\nuse-ipv6=yes\n"
                        << "allow-interfaces=" << iface << "\nenable-dbus=yes\n"
                        << "[wide-area]\nenable-wide-area=no\n"
                        << "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
    return path.string();
  }

  static inline std::string skip_;
  static inline fs::path dir_;
  static inline std::string conf_a_, conf_b_;
};

TEST_F(MdnsBetweenHosts, AdvertiseBrowseAndWithdraw) {
  TestHost a("qmA" + kSuffix, conf_a_);
  TestHost b("qmB" + kSuffix, conf_b_);
  ASSERT_EQ(a.ask_until("start", "ok", 30), "ok");
  ASSERT_EQ(b.ask_until("start", "ok", 30), "ok");
  EXPECT_EQ(a.ask("addrs"), R"(["10.77.0.1"])");

  EXPECT_EQ(a.ask("adv AB 4242 tovarine"), "ok AB._qmorvane._tcp.local.");
  EXPECT_EQ(a.ask("adv ab 4242 tovarine"), "ok AB._qmorvane._tcp.local.");  // the same tag again

  const std::string found = R"([{"addr":"10.77.0.1","port":4242,"app":"tovarine"}])";
  EXPECT_EQ(b.ask_until("browse ab 5000", found, 3), found);
  EXPECT_EQ(b.ask("browse CD 300"), "[]");  // another tag: nothing, after the wait

  // Withdrawn in lower case, the announcement made in upper case goes.
  EXPECT_EQ(a.ask("unadv ab"), "ok");
  EXPECT_EQ(b.ask_until("browse AB 1000", "[]", 8), "[]");
}

TEST_F(MdnsBetweenHosts, NoAddressAndNoDaemon) {
  TestHost c("qmC" + kSuffix, std::nullopt);  // loopback only, no daemon
  EXPECT_EQ(c.ask("addrs"), "[]");
  EXPECT_EQ(c.ask("adv AB 4242 tovarine"), "offline: no network address");
  const std::string started = c.ask("start");
  EXPECT_TRUE(started.starts_with("mdns: ")) << started;
  EXPECT_TRUE(c.ask("browse AB 100").starts_with("mdns: "));
}

// The whole way a person on another machine takes: the tag is looked up, the session's page is
// fetched, and a join reaches the session; a peer that is not on this machine gets the LAN limit.
TEST_F(MdnsBetweenHosts, AJoinFromTheOtherHostReachesTheAdvertisedSession) {
  TestHost a("qmA" + kSuffix, conf_a_);
  TestHost b("qmB" + kSuffix, conf_b_);
  ASSERT_EQ(a.ask_until("start", "ok", 30), "ok");
  ASSERT_EQ(b.ask_until("start", "ok", 30), "ok");
  const std::string hosted = a.ask("host");
  ASSERT_TRUE(hosted.starts_with("ok ")) << hosted;
  const std::string port = hosted.substr(3);
  ASSERT_EQ(a.ask("hostadv XY"), "ok");

  const std::string found = R"([{"addr":"10.77.0.1","port":)" + port + R"(,"app":"board"}])";
  ASSERT_EQ(b.ask_until("browse xy 5000", found, 3), found);
  EXPECT_EQ(b.ask("get 10.77.0.1 " + port), "meta");
  // One byte over the limit ends the socket before the session sees it ("message too big"); at
  // the limit the frame reaches the session, which refuses it and closes without a code.
  EXPECT_EQ(b.ask("join 10.77.0.1 " + port + " 1114113"), "closed 1009 ");
  EXPECT_EQ(b.ask("join 10.77.0.1 " + port + " 1114112"), "closed 0 ");
}

}  // namespace
