#include "util/thread_set.h"

#include <utility>

namespace util {

ThreadSet::~ThreadSet() {
  std::list<Member> members;
  {
    const std::lock_guard lock(mutex_);
    members.swap(members_);
  }
  // Every thread is asked first, so they wind down together rather than one after another.
  for (auto& member : members) member.thread.request_stop();
  members.clear();
}

void ThreadSet::start(std::function<void(std::stop_token)> body) {
  std::list<Member> done;
  const std::lock_guard lock(mutex_);
  for (auto it = members_.begin(); it != members_.end();) {
    const auto next = std::next(it);
    if (it->ended->load()) done.splice(done.end(), members_, it);
    it = next;
  }
  auto ended = std::make_shared<std::atomic<bool>>(false);
  members_.push_back({std::jthread([body = std::move(body), ended](std::stop_token stop) {
                        try {
                          body(std::move(stop));
                        } catch (...) {
                          // The body reports its own failures; nothing may leave a thread.
                        }
                        ended->store(true);
                      }),
                      ended});
}

}  // namespace util
