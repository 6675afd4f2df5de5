#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/time.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A bare HTTP/1.1 client over a loopback socket: it sends exactly the bytes it is given and reads
// one response at a time, so tests see what the server wrote, header order included.
namespace testing_support {

struct RawResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key.size() != name.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < key.size() && same; ++i)
        same = std::tolower(static_cast<unsigned char>(key[i])) ==
               std::tolower(static_cast<unsigned char>(name[i]));
      if (same) return value;
    }
    return std::nullopt;
  }
};

class RawConnection {
 public:
  // `from`: the loopback address the connection comes from (127.0.0.1 unless given).
  explicit RawConnection(std::uint16_t port, in_addr_t from = INADDR_ANY)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ >= 0 && from != INADDR_ANY) {
      sockaddr_in source{};
      source.sin_family = AF_INET;
      source.sin_addr.s_addr = htonl(from);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) return;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ =
        fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }

  // Ends both directions now; a send or read blocked on another thread returns.
  void shutdown() { ::shutdown(fd_, SHUT_RDWR); }

  // Reads give up after this long without data, as if the connection had ended.
  void set_read_timeout(std::chrono::milliseconds limit) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // The next response; status 0 when the connection ended before a whole one came.
  RawResponse read() {
    RawResponse response;
    std::size_t head_end;
    while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return response;
    const std::string head = pending_.substr(0, head_end);
    pending_.erase(0, head_end + 4);

    std::size_t line_end = head.find("\r\n");
    const std::string status_line = head.substr(0, line_end);
    if (status_line.size() < 12) return response;
    response.status = std::stoi(status_line.substr(9, 3));
    while (line_end != std::string::npos) {
      const std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      const std::string line = head.substr(start, line_end - start);
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::size_t value = colon + 1;
      while (value < line.size() && line[value] == ' ') ++value;
      response.headers.emplace_back(line.substr(0, colon), line.substr(value));
    }
    const std::size_t length = std::stoul(response.header("Content-Length").value_or("0"));
    while (pending_.size() < length)
      if (!fill()) return RawResponse{};
    response.body = pending_.substr(0, length);
    pending_.erase(0, length);
    return response;
  }

  // Whether the server closed the connection (reads end) with nothing more to say.
  bool closed_by_peer() {
    while (fill()) {
    }
    return pending_.empty();
  }

 private:
  bool fill() {
    char chunk[65536];
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    pending_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }

  int fd_;
  bool connected_ = false;
  std::string pending_;
};

// Sends one request on a fresh connection and reads its response.
inline RawResponse raw_exchange(std::uint16_t port, std::string_view bytes) {
  RawConnection connection(port);
  if (!connection.connected() || !connection.send(bytes)) return {};
  return connection.read();
}

}  // namespace testing_support
