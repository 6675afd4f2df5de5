#include "live/net/lan_file_answer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "live/net/lan_files.h"
#include "live/net/reader_hop.h"

namespace live::net {

namespace asio = boost::asio;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> serve_lan_file(const RequestHead& head, boost::beast::tcp_stream& stream,
                                     const SessionThreadHandle& handle, const LanOptions& options) {
  const auto deadline = std::chrono::steady_clock::now() + options.answer_limit;
  stream.expires_at(deadline);
  // Named, not a temporary of the co_await's expression: GCC 12 mishandles such temporaries.
  std::function<std::shared_ptr<LanAnswerStart>()> start =
      [root = handle.root, method = head.method, path = head.path] {
        return std::make_shared<LanAnswerStart>(start_lan_answer(method, path, *root));
      };
  auto started = co_await on_readers(*options.readers, handle.runtime, deadline, std::move(start));
  if (!started) {
    const std::string failed = lan_response_head(kStatusServerError, kEmptyAnswerType, 0);
    co_await asio::async_write(stream, asio::buffer(failed), kTuple);
    co_return;
  }
  const auto answer = std::move(*started);
  if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(answer->head), kTuple); ec) {
    co_return;
  }
  if (!answer->body_start.empty()) {
    if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(answer->body_start), kTuple);
        ec) {
      co_return;
    }
  }
  while (answer->rest > 0) {
    // The answer is shared with the reader, which owns it only while it reads the next piece.
    std::function<std::string()> next = [answer] { return read_lan_chunk(*answer).value_or(""); };
    auto chunk = co_await on_readers(*options.readers, handle.runtime, deadline, std::move(next));
    // A file that cannot be read on, or ended early, cannot keep the promised length.
    if (!chunk || chunk->empty()) co_return;
    if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(*chunk), kTuple); ec) {
      co_return;
    }
  }
}

}  // namespace live::net
