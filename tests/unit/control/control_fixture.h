#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <boost/asio/io_context.hpp>
#include "../../support/raw_http.h"

#include "control/control.h"
#include "net/server.h"

namespace control_test {

using nlohmann::json;

// A listening socket on 127.0.0.1:<port> (0: any free one), none when the port is taken.
inline std::optional<boost::asio::ip::tcp::acceptor> listen_on(boost::asio::io_context& io,
                                                               std::uint16_t port) {
  auto acceptor =
      net::open_acceptor(io.get_executor(), {boost::asio::ip::address_v4::loopback(), port});
  if (!acceptor) return std::nullopt;
  return std::move(*acceptor);
}

// A port that was free a moment ago, as the first of the range a test server tries.
inline std::uint16_t free_port() {
  boost::asio::io_context io;
  auto acceptor = listen_on(io, 0);
  return acceptor ? acceptor->local_endpoint().port() : 0;
}

// A running control server whose hub is played by the test: it answers by the message's method.
//   "no-hub"   the hub window is gone       "missing"  the page has no listener
//   "null"     the hub answers null         "end"      an error with the session-end code
//   "silent"   no answer at all             anything else: {"result": {"session": <id>}}
// A text "params" stands for the method, so an initialize can play any of these.
class ControlServerTest {
 public:
  explicit ControlServerTest(std::chrono::milliseconds hub_wait = std::chrono::seconds(5))
      : control_(control::ControlOptions{free_port(), hub_wait}) {
    const auto info =
        control_.start([this](control::HubRequest request, std::function<void()> unavailable) {
          play_hub(request, std::move(unavailable));
        });
    if (info) {
      port_ = (*info)["port"].get<std::uint16_t>();
      token_ = (*info)["token"].get<std::string>();
    }
  }

  control::Control& control() { return control_; }
  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  // What reached the hub: each message with its session id.
  std::vector<std::pair<json, std::string>> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  // A whole request with the right host, token and type unless `headers` says otherwise.
  std::string request(std::string_view method, std::string_view target, std::string_view body,
                      std::string_view headers = {}) const {
    std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    text += "Host: " + host() + "\r\nAuthorization: Bearer " + token_ +
            "\r\nContent-Type: application/json\r\n";
    text += headers;
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    text += body;
    return text;
  }

  testing_support::RawResponse post(std::string_view target, const json& message,
                                    std::string_view headers = {}) const {
    return testing_support::raw_exchange(port_, request("POST", target, message.dump(), headers));
  }

  // Initializes an MCP session and answers its id.
  std::string initialize() const {
    const auto response = post("/mcp", {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}});
    return response.header("Mcp-Session-Id").value_or("");
  }

 private:
  void play_hub(const control::HubRequest& request, std::function<void()> unavailable) {
    {
      std::lock_guard lock(mutex_);
      seen_.emplace_back(request.message, std::string(request.session));
    }
    const auto params = request.message.find("params");
    const std::string method = params != request.message.end() && params->is_string()
                                   ? params->get<std::string>()
                                   : request.message.value("method", "");
    const json id = request.message.value("id", json(nullptr));
    if (method == "no-hub") return unavailable();
    if (method == "silent") return;
    if (method == "missing") return control_.reply(request.id, json{{"ignored", true}}, true);
    if (method == "null") return control_.reply(request.id, json(nullptr), false);
    if (method == "end")
      return control_.reply(
          request.id,
          json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32002}, {"message", "gone"}}}},
          false);
    control_.reply(request.id,
                   json{{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"session", request.session}}}},
                   false);
  }

  std::mutex mutex_;
  std::vector<std::pair<json, std::string>> seen_;
  std::uint16_t port_ = 0;
  std::string token_;
  // Last, so it stops before what its hub reaches goes.
  control::Control control_;
};

}  // namespace control_test
