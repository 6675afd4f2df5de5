// The LAN port of a session that an app window hosts, in the real shell: it reads files on its own
// readers, so network peers and the pages never wait on each other's work, and none of its
// sockets reaches a web process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../support/descriptors.h"
#include "harness.h"
#include "platform/app.h"
#include "platform/runtime.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using testing_support::sockets_on_port;

// One GET over the LAN port from a thread of its own: the answer, or what came before 10 s passed.
std::string lan_get(unsigned short port, const std::string& path) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return {};
  asio::write(socket, asio::buffer("GET " + path + " HTTP/1.1\r\nHost: lan\r\n\r\n"), ec);
  std::string answer;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ec && std::chrono::steady_clock::now() < give_up) {
    pollfd ready{socket.native_handle(), POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    char chunk[4096];
    const std::size_t n = socket.read_some(asio::buffer(chunk), ec);
    answer.append(chunk, n);
  }
  return answer;
}

// Hosts a session from an app window of the "tovarine" app: its LAN port, or 0.
int host_a_session(platform::App& app) {
  WebKitWebView* hub = uitest::loaded_hub(app);
  if (hub == nullptr) return 0;
  uitest::call_js(hub, "return await quillmarDesktop.windows.open({app: 'tovarine'});");
  platform::WebviewWindow* window = nullptr;
  if (!uitest::wait_until(
          [&] { return (window = app.windows().find("app-tovarine-1")) != nullptr; }) ||
      !uitest::wait_for_load(window->view)) {
    return 0;
  }
  const auto session = uitest::call_js(window->view, R"(
    await new Promise((resolve) => {
      const t = quillmarDesktop.live.transport('local', {app: 'tovarine'})({
        open() { resolve(); }, message() {}, close() { resolve(); },
      });
      window.__transport = t;
    });
    return await quillmarDesktop.live.session();)");
  return session.value("port", 0);
}

// With every thread of the pages' blocking pool taken, a request from the network is answered.
TEST(LiveLanPort, AnswersTheNetworkWhileThePagesPoolIsBusy) {
  uitest::TempHome home;
  uitest::run_shell(uitest::fixture_site(), [](platform::App& app) {
    const int port = host_a_session(app);
    ASSERT_NE(port, 0);

    // Every thread of the pages' pool waits until the network's answer has come.
    // Shared with the jobs: those still queued when the test ends run after it has returned.
    auto release = std::make_shared<std::atomic<bool>>(false);
    for (int i = 0; i < 64; ++i) {
      platform::post_blocking([release] {
        while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      });
    }
    std::string answer;
    std::atomic<bool> answered = false;
    std::thread client([&] {
      answer = lan_get(static_cast<unsigned short>(port), "/index.html");
      answered = true;
    });
    uitest::wait_until([&] { return answered.load(); }, std::chrono::seconds(15));
    *release = true;
    client.join();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  });
}

// A window opened while a session's LAN port has a peer connected starts a web process that
// holds neither the listening socket nor the peer's connection.
TEST(LiveLanPort, WebProcessesHoldNoneOfTheLanPortsSockets) {
  uitest::TempHome home;
  uitest::run_shell(uitest::fixture_site(), [](platform::App& app) {
    const int port = host_a_session(app);
    ASSERT_NE(port, 0);
    asio::io_context io;
    tcp::socket peer(io);
    peer.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    ASSERT_TRUE(uitest::wait_until([&] { return sockets_on_port(port).size() >= 2; }));

    WebKitWebView* hub = uitest::loaded_hub(app);
    const nlohmann::json opened =
        uitest::call_js(hub, "return await quillmarDesktop.windows.open({app: 'tovarine'});");
    const std::string id = opened.value("id", "");
    ASSERT_TRUE(uitest::wait_until([&] { return app.windows().find(id) != nullptr; }));
    ASSERT_TRUE(uitest::wait_for_load(app.windows().find(id)->view));

    const auto held = testing_support::descendants_holding(sockets_on_port(port));
    EXPECT_GT(held.listed, 0) << "no web process could be looked at";
    EXPECT_EQ(held.holders, std::vector<int>{}) << "processes holding the shell's sockets";
  });
}

// ---- A full LAN port closes the connections of the address that holds the most ----

// A copy of the fixture site with a large file in it, removed when this goes.
struct SiteWithLargeFile {
  static constexpr std::size_t kBytes = 16 << 20;
  SiteWithLargeFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qm-lan-site-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    folder = pattern;
    // The site's own settings sit beside its root folder.
    std::filesystem::copy(uitest::fixture_site().parent_path(), folder,
                          std::filesystem::copy_options::recursive);
    root = folder / uitest::fixture_site().filename();
    std::ofstream(root / "big.bin", std::ios::binary) << std::string(kBytes, 'b');
  }
  ~SiteWithLargeFile() {
    std::error_code ignored;
    if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
  }
  std::filesystem::path folder;
  std::filesystem::path root;
};

// While an honest peer reads a large file slowly, peers at 8 other addresses open 40 connections a
// second that ask for it and never read: the port's places fill, and the honest download still
// completes.
TEST(LiveLanPort, ASlowDownloadOutlastsAChurnOfPeersThatNeverRead) {
  uitest::TempHome home;
  SiteWithLargeFile site;
  ASSERT_FALSE(site.root.empty());
  uitest::run_shell(site.root, [](platform::App& app) {
    const int port = host_a_session(app);
    ASSERT_NE(port, 0);
    const auto to = static_cast<unsigned short>(port);
    const std::string request = "GET /big.bin HTTP/1.1\r\nHost: lan\r\n\r\n";
    std::atomic<bool> downloading = true;
    std::atomic<int> churned = 0;
    std::thread churn([&] {
      asio::io_context io;
      std::vector<std::unique_ptr<tcp::socket>> held;
      // Bounded: 400 connections, 10 s at 40 a second.
      for (int i = 0; i < 400 && downloading; ++i, ++churned) {
        auto peer = std::make_unique<tcp::socket>(io);
        boost::system::error_code ec;
        peer->open(tcp::v4(), ec);
        peer->set_option(asio::socket_base::receive_buffer_size(4096), ec);
        peer->bind({asio::ip::make_address("127.0.0." + std::to_string(2 + i % 8)), 0}, ec);
        peer->connect({asio::ip::make_address("127.0.0.1"), to}, ec);
        asio::write(*peer, asio::buffer(request), ec);
        held.push_back(std::move(peer));
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
    });
    std::size_t body = 0;
    std::atomic<bool> done = false;
    std::thread honest([&] {
      asio::io_context io;
      tcp::socket socket(io);
      boost::system::error_code ec;
      socket.connect({asio::ip::make_address("127.0.0.1"), to}, ec);
      asio::write(socket, asio::buffer(request), ec);
      std::string head;
      std::array<char, 65536> chunk;
      // About 3 MB/s: 64 KiB, then a pause; what follows the head is the body.
      while (!ec) {
        // Ten seconds without data: the port has stopped sending.
        pollfd ready{socket.native_handle(), POLLIN, 0};
        if (::poll(&ready, 1, 10000) <= 0) break;
        const std::size_t n = socket.read_some(asio::buffer(chunk), ec);
        if (head.find("\r\n\r\n") == std::string::npos) {
          head.append(chunk.data(), n);
          const auto end = head.find("\r\n\r\n");
          if (end != std::string::npos) body += head.size() - end - 4;
        } else {
          body += n;
        }
        if (body >= SiteWithLargeFile::kBytes) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      downloading = false;
      done = true;
    });
    uitest::wait_until([&] { return done.load(); }, std::chrono::seconds(120));
    downloading = false;
    honest.join();
    churn.join();
    EXPECT_EQ(body, SiteWithLargeFile::kBytes) << "after " << churned << " churned connections";
  });
}

}  // namespace
