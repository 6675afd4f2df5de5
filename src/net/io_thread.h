#pragma once

#include <optional>
#include <string>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace net {

// An io_context run by one thread of its own, for a server whose owner has no loop to lend.
class IoThread {
 public:
  // Throws std::system_error when no thread can be started.
  explicit IoThread(std::string name);
  ~IoThread() { join(); }
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  // Lets the loop end once the work on it has ended, and waits for that.
  void join();

 private:
  boost::asio::io_context io_{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
};

}  // namespace net
