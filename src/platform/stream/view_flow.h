#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <utility>

#include "platform/stream/flow_window.h"

namespace platform {

// How far a web view's process lags behind the bytes of scheme answers handed to it. Those bytes
// go to the web process in messages queued where the shell cannot see them, ahead of everything
// sent after them: the answers to the page's calls too. A ping sent after them is answered once the
// web process has taken everything before it, so streams hand on bytes only while fewer than a
// window of them are unconfirmed: the queue stays short, and so does a call's wait behind it. The
// window follows the pings' round trips (FlowWindow).
class ViewFlow : public std::enable_shared_from_this<ViewFlow> {
 public:
  // Sends a ping behind the bytes handed on so far, and runs `pong` on the loop once the web
  // process has taken everything sent before it (or has gone). Answers false, sending nothing,
  // when nobody is left to take the bytes.
  using Pinger = std::function<bool(std::function<void()> pong)>;

  // The flow of `view`, made on first use; it lives as long as the view or a stream that holds it.
  static std::shared_ptr<ViewFlow> of(WebKitWebView* view);

  explicit ViewFlow(Pinger pinger) : pinger_(std::move(pinger)) {}
  ViewFlow(const ViewFlow&) = delete;
  ViewFlow& operator=(const ViewFlow&) = delete;

  bool open() const { return sent_ - confirmed_ < window_.size(); }
  // Counts bytes handed on; pings once enough are unconfirmed.
  void sent(std::uint64_t bytes);
  // Runs `resume` on the loop once the window is open again, after those that waited before it.
  void when_open(std::function<void()> resume);

 private:
  void ping();
  void confirm(std::uint64_t mark);
  void answered(std::uint64_t ping, std::uint64_t mark, std::int64_t sent_at);

  Pinger pinger_;
  FlowWindow window_;
  std::uint64_t sent_ = 0;
  std::uint64_t confirmed_ = 0;
  std::uint64_t pinged_ = 0;  // `sent_` when the last ping went
  std::deque<std::function<void()>> waiting_;
};

}  // namespace platform
