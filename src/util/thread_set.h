#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace util {

// Threads that end with their owner: the owner's end asks every one to stop (its body's stop
// token) and waits for them all, so none outlives what it uses. Threads that have ended are
// joined when the next one starts.
class ThreadSet {
 public:
  ThreadSet() = default;
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;
  ~ThreadSet();

  // Nothing `body` throws leaves its thread. Throws std::system_error when no thread can be had.
  void start(std::function<void(std::stop_token)> body);

 private:
  struct Member {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::mutex mutex_;
  std::list<Member> members_;
};

}  // namespace util
