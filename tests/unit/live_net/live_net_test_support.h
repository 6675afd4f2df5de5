#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "live/msg/envelope.h"
#include "live/net/server.h"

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
