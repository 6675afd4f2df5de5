#pragma once

// Shared pieces of the live networking tests: an event collector standing in for a page's queue
// and a runtime thread.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "live/net/connection_event.h"

namespace net_test {

using namespace std::chrono_literals;

// One runtime thread for the test's client tasks.
class Runtime {
 public:
  Runtime() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~Runtime() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// A page's event queue: records every event, as text for easy comparison. The sink shares what it
// records, so a connection task that ends after the test's collector has gone still finds it.
class Events {
 public:
  live::net::EventSink sink() {
    return [state = state_](live::net::ConnectionEvent e) {
      const std::lock_guard lock(state->mutex);
      if (state->gone) return false;
      state->list.push_back(describe(e));
      state->changed.notify_all();
      return true;
    };
  }
  // From now on the page's queue has no receiver.
  void go_away() {
    const std::lock_guard lock(state_->mutex);
    state_->gone = true;
  }
  // Waits (boundedly) until `count` events have come; gives all of them.
  std::vector<std::string> wait_for(std::size_t count, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, limit, [&] { return state_->list.size() >= count; });
    return state_->list;
  }
  std::vector<std::string> now() {
    const std::lock_guard lock(state_->mutex);
    return state_->list;
  }

  static std::string describe(const live::net::ConnectionEvent& e) {
    if (std::holds_alternative<live::net::event::Opened>(e)) return "opened";
    if (auto* m = std::get_if<live::net::event::Message>(&e)) {
      return "message " + std::string(m->bytes.begin(), m->bytes.end());
    }
    const auto& c = std::get<live::net::event::Closed>(e);
    return "closed " + std::to_string(c.code) + " " + c.reason;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> list;
    bool gone = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

inline live::Bytes bytes_of(std::string_view text) {
  return live::Bytes(text.begin(), text.end());
}

}  // namespace net_test
