#pragma once

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "live/msg/envelope.h"
#include "live/net/session_thread.h"
#include "live/session/session.h"
#include "live/session/session_texts.h"

namespace live::net::testing {

// The threads of this process named "qm-live".
inline std::size_t live_threads() {
  std::size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == kLiveThreadName) ++count;
  }
  return count;
}

// Polls until `done` holds; false after a generous while (the condition never came).
template <typename Done>
bool wait_until(Done done, std::chrono::seconds limit = std::chrono::seconds(10)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// One envelope of `kind` with `body`, sent as number `n`, encoded.
inline Bytes encoded(std::string_view kind, Value body, std::uint64_t n = 0) {
  Envelope e = new_envelope(kind);
  e.b = std::move(body);
  e.n = n;
  return encode_envelope(e);
}

// A member's WebSocket: joins over the LAN port as `name` and reads until welcomed.
using MemberSocket = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;
inline void join_over_lan(MemberSocket& ws, unsigned short port, std::string_view name = "member") {
  ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
  ws.handshake("127.0.0.1", "/live");
  ws.binary(true);
  ws.write(boost::asio::buffer(encoded(kKindHello, BodyBuilder()
                                                       .add("v", Value(1))
                                                       .add("app", Value("board"))
                                                       .add("schema", Value(1))
                                                       .add("name", Value(name))
                                                       .done())));
  boost::beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    ws.read(buffer);
    const auto data = buffer.cdata();
    auto e = decode_envelope(ByteView(static_cast<const std::uint8_t*>(data.data()), data.size()));
    if (e && e->t == kKindWelcome) return;
  }
}

// The encoded hello of a page that hosts an `app` session.
inline Bytes host_hello(std::string_view app = "board") {
  Envelope hello = new_envelope("hello");
  hello.b = BodyBuilder()
                .add("v", Value(1))
                .add("app", Value(app))
                .add("schema", Value(1))
                .add("role", Value("host"))
                .done();
  return encode_envelope(hello);
}

// `count` masked binary frames of 64 bytes, as a client sends them.
inline std::string masked_frames(std::size_t count) {
  std::string frame = {static_cast<char>(0x82), static_cast<char>(0x80 | 64), 1, 2, 3, 4};
  frame += std::string(64, 'f');
  std::string out;
  out.reserve(frame.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += frame;
  return out;
}

// Opens a live socket from `from` with a raw upgrade; false when the host did not switch.
inline bool raw_upgrade(boost::asio::ip::tcp::socket& socket, const boost::asio::ip::address& from,
                        unsigned short port) {
  namespace asio = boost::asio;
  boost::system::error_code ec;
  socket.open(asio::ip::tcp::v4(), ec);
  if (!ec) socket.bind({from, 0}, ec);
  if (!ec) socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return false;
  const std::string head =
      "GET /live HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  asio::write(socket, asio::buffer(head), ec);
  std::string answer;
  if (!ec) asio::read_until(socket, asio::dynamic_buffer(answer), "\r\n\r\n", ec);
  return !ec && answer.starts_with("HTTP/1.1 101");
}

// Peers that never say hello, each on a thread of its own: `peers` of them from `addresses`
// loopback addresses (127.0.0.2 up), each opening `rounds` live sockets one after the other and
// writing `frames` masked frames of 64 bytes on each.
class LanFlood {
 public:
  LanFlood(unsigned short port, std::size_t peers, std::size_t addresses, std::size_t rounds,
           std::size_t frames)
      : flood_(masked_frames(frames)) {
    for (std::size_t i = 0; i < peers; ++i) {
      const auto from = boost::asio::ip::make_address_v4(
          static_cast<boost::asio::ip::address_v4::uint_type>(0x7F000002 + i % addresses));
      threads_.emplace_back([this, from, port, rounds] {
        for (std::size_t round = 0; round < rounds; ++round) {
          boost::asio::io_context io;
          boost::asio::ip::tcp::socket socket(io);
          if (!raw_upgrade(socket, from, port)) continue;
          if (round == 0) ++flooding_;
          boost::system::error_code ec;
          boost::asio::write(socket, boost::asio::buffer(flood_), ec);
        }
      });
    }
  }
  ~LanFlood() { join(); }
  // Whether every peer has its first socket open (and is writing on it).
  bool wait_all_flooding() {
    return wait_until([&] { return flooding_.load() == threads_.size(); });
  }
  void join() {
    for (auto& thread : threads_)
      if (thread.joinable()) thread.join();
  }

 private:
  const std::string flood_;
  std::atomic<std::size_t> flooding_{0};
  std::vector<std::thread> threads_;
};

// A runtime thread standing in for the shell's shared runtime, where the page commands' tasks run.
class RuntimeThread {
 public:
  RuntimeThread() : worker_([this] { io_.run(); }) {}
  ~RuntimeThread() {
    work_.reset();
    worker_.join();
  }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  // Runs the task there and waits for its result.
  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
  }
  template <typename T>
  std::future<T> start(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
  }

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::thread worker_;
};

// A transport's end of an outbound queue, readable from the test's thread.
class Collector : public std::enable_shared_from_this<Collector> {
 public:
  OutboundSink sink() {
    auto self = shared_from_this();
    return sink_with_end(
        [self](Outbound item) {
          const std::lock_guard lock(self->mutex_);
          self->items_.push_back(std::move(item));
          self->changed_.notify_all();
        },
        [self] {
          const std::lock_guard lock(self->mutex_);
          self->ended_ = true;
          self->changed_.notify_all();
        });
  }
  bool wait_items(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return items_.size() >= count; });
  }
  // Waits until a data item holds an envelope of this kind.
  bool wait_kind(std::string_view kind) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const Outbound& item : items_)
        if (kind_of(item) == kind) return true;
      return false;
    });
  }
  bool wait_ended() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return ended_; });
  }
  std::size_t size() {
    const std::lock_guard lock(mutex_);
    return items_.size();
  }
  // The kind of a plain data item's envelope.
  std::string kind(std::size_t index) {
    const std::lock_guard lock(mutex_);
    return kind_of(items_.at(index));
  }
  bool any_close() {
    const std::lock_guard lock(mutex_);
    for (const Outbound& item : items_)
      if (std::holds_alternative<outbound::Close>(item)) return true;
    return false;
  }
  std::string close_reason(std::size_t index) {
    const std::lock_guard lock(mutex_);
    const auto* close = std::get_if<outbound::Close>(&items_.at(index));
    return close ? close->reason : "#data";
  }
  std::vector<Outbound> items() {
    const std::lock_guard lock(mutex_);
    return items_;
  }

 private:
  static std::string kind_of(const Outbound& item) {
    const auto* data = std::get_if<outbound::Data>(&item);
    if (data == nullptr) return "#close";
    auto envelope = decode_envelope(data->bytes);
    return envelope ? envelope->t : "#undecoded";
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Outbound> items_;
  bool ended_ = false;
};

}  // namespace live::net::testing
