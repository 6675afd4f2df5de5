#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "util/unique_fd.h"

namespace control {

// The listening socket of one server on 127.0.0.1, with a stop that any thread may give.
class Listener {
 public:
  // Binds 127.0.0.1:<port> (port 0: any free one) and listens; the reason when it cannot.
  static std::expected<std::unique_ptr<Listener>, std::string> bind(std::uint16_t port);
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::uint16_t port() const { return port_; }

  // Blocks until the next connection arrives; none once stop() was called or the socket failed.
  std::optional<util::UniqueFd> next();
  // Makes next() answer none from now on, at once where it waits.
  void stop();
  // Whether stop() was called: open connections take no further requests then.
  bool stopped() const { return stopped_.load(); }

  // Connections being served; the accept loop keeps them under a cap.
  std::atomic<int>& open_connections() { return open_connections_; }

 private:
  Listener() = default;

  boost::asio::io_context io_;  // never run: the acceptor is only used synchronously
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  util::UniqueFd stop_fd_;
  std::uint16_t port_ = 0;
  std::atomic<int> open_connections_{0};
  std::atomic<bool> stopped_{false};
};

}  // namespace control
