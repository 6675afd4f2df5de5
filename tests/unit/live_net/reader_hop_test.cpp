#include "live/net/reader_hop.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace live::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A hop whose result cannot come back (the server it answers has ended) or whose job fails ends
// at its deadline, or at once, with no result: the connection waiting on it is never left hanging,
// and nothing escapes the reader's thread.
TEST(ReaderHop, AResultThatCannotComeBackOrAFailedJobGivesNoResult) {
  asio::thread_pool readers(1);
  const ThreadRuntime ended;  // posts nothing: as a server that has gone
  struct Case {
    std::string name;
    std::function<std::string()> job;
  };
  const Case cases[] = {
      {"result", [] { return std::string("read"); }},
      {"throws", []() -> std::string { throw std::runtime_error("disk"); }},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto hop = asio::co_spawn(
        io, on_readers(readers, ended, std::chrono::steady_clock::now() + 50ms, c.job),
        asio::use_future);
    io.run_for(10s);
    ASSERT_EQ(hop.wait_for(0s), std::future_status::ready) << c.name;
    EXPECT_EQ(hop.get(), std::nullopt) << c.name;
  }
}

}  // namespace
}  // namespace live::net
