// The LAN port of a session that an app window hosts answers file requests from its own readers:
// with every thread of the pages' blocking pool taken, a request from the network is still
// answered, so network peers and the pages never wait on each other's work.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <thread>

#include "harness.h"
#include "platform/app.h"
#include "platform/runtime.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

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

TEST(LiveLanReaders, AnswersTheNetworkWhileThePagesPoolIsBusy) {
  uitest::TempHome home;
  uitest::run_shell(uitest::fixture_site(), [](platform::App& app) {
    WebKitWebView* hub = uitest::loaded_hub(app);
    ASSERT_NE(hub, nullptr);
    uitest::call_js(hub, "return await quillmarDesktop.windows.open({app: 'tovarine'});");
    platform::WebviewWindow* window = nullptr;
    ASSERT_TRUE(uitest::wait_until(
        [&] { return (window = app.windows().find("app-tovarine-1")) != nullptr; }));
    ASSERT_TRUE(uitest::wait_for_load(window->view));
    const auto session = uitest::call_js(window->view, R"(
      await new Promise((resolve) => {
        const t = quillmarDesktop.live.transport('local', {app: 'tovarine'})({
          open() { resolve(); }, message() {}, close() { resolve(); },
        });
        window.__transport = t;
      });
      return await quillmarDesktop.live.session();)");
    const int port = session.value("port", 0);
    ASSERT_NE(port, 0) << session;

    // Every thread of the pages' pool waits until the network's answer has come.
    std::atomic<bool> release = false;
    for (int i = 0; i < 64; ++i) {
      platform::post_blocking([&release] {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      });
    }
    std::string answer;
    std::atomic<bool> answered = false;
    std::thread client([&] {
      answer = lan_get(static_cast<unsigned short>(port), "/index.html");
      answered = true;
    });
    uitest::wait_until([&] { return answered.load(); }, std::chrono::seconds(15));
    release = true;
    client.join();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  });
}

}  // namespace
