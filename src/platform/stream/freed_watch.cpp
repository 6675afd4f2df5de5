#include "platform/stream/freed_watch.h"

#include <glib-unix.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <string>
#include <unordered_map>

#include "util/unique_fd.h"

namespace platform {
namespace {

// One inotify instance for the process: the kernel removes a watch (IN_IGNORED) when the watched
// memfd's inode goes, which is when its last descriptor anywhere is closed.
class FreedWatch {
 public:
  FreedWatch() : inotify_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (inotify_) g_unix_fd_add(inotify_.get(), G_IO_IN, on_events, this);
  }

  void hold(int memfd, util::TransferBudget::Lease lease) {
    if (!inotify_) return;
    // The watch must not keep the memory itself: it holds the inode, which goes with its last
    // descriptor all the same (the memfd has no name to keep it).
    const std::string path = "/proc/self/fd/" + std::to_string(memfd);
    const int wd = ::inotify_add_watch(inotify_.get(), path.c_str(), IN_DELETE_SELF);
    if (wd < 0) return;
    held_[wd] = std::move(lease);
  }

 private:
  static gboolean on_events(gint fd, GIOCondition, gpointer data) {
    auto* self = static_cast<FreedWatch*>(data);
    try {
      alignas(inotify_event) char buffer[4096];
      for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
          // Ending the lease may start the view's next transfer.
          if (event->mask & IN_IGNORED) self->held_.erase(event->wd);
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
      }
    } catch (...) {
      // Nothing may unwind into GLib; a lease left held is given back with its memfd's next event.
    }
    return G_SOURCE_CONTINUE;
  }

  util::UniqueFd inotify_;
  std::unordered_map<int, util::TransferBudget::Lease> held_;
};

}  // namespace

void hold_until_freed(int memfd, util::TransferBudget::Lease lease) {
  // Lives as long as the process: watched memfds may outlast any one loop.
  static auto* watch = new FreedWatch();
  watch->hold(memfd, std::move(lease));
}

}  // namespace platform
