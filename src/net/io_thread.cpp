#include "net/io_thread.h"

#include <pthread.h>

namespace net {

IoThread::IoThread(std::string name) : work_(io_.get_executor()) {
  thread_ = std::thread([this, name = std::move(name)] {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    for (;;) {
      try {
        io_.run();
        return;
      } catch (...) {
        // A handler that threw is lost; the loop goes on for the others.
      }
    }
  });
}

void IoThread::join() {
  work_.reset();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace net
