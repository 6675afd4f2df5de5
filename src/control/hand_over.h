#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "control/hub_outcome.h"

namespace control {

// How long a request waits for the hub page's reply.
inline constexpr std::chrono::seconds kHubWait{120};

// The requests handed to the hub that wait for its reply, by request id.
class Replies {
 public:
  // Receives the one outcome of a request; called under the lock, so it must not block.
  using Receiver = std::function<void(HubOutcome)>;

  // Gives the next request id (the first is 1, never reused) and enters it.
  std::uint64_t open(Receiver receiver);
  // Sends the outcome to the request waiting under `id` and removes it; nothing when none waits.
  void deliver(std::uint64_t id, HubOutcome outcome);
  void remove(std::uint64_t id);
  std::size_t waiting() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Receiver> pending_;
  std::atomic<std::uint64_t> counter_{0};
};

// One message on its way to the hub page, with the script that hands it over there.
struct HubRequest {
  std::uint64_t id;
  const nlohmann::json& message;
  std::string_view session;
  std::string script;
};

// Hands a request to the hub page without waiting for it. It may call `unavailable` (from any
// thread, at most once) when there is no hub window or the window cannot take the script.
using Hub = std::function<void(HubRequest request, std::function<void()> unavailable)>;

// The page script: calls the hub's control hook with the id, the message (as a JSON text the page
// parses) and {id: session}, or, when the page has no hook, answers the request as missing
// through the page's command call.
std::string hub_request_script(std::uint64_t id, const nlohmann::json& message,
                               std::string_view session);

// Hands the message to the hub and waits up to `wait` for its reply, on the calling coroutine's
// executor. The message is let go once the hub has it, and `handed_over` is told then. A
// cancelled wait gives no result; in every case the request's entry is gone when this ends.
boost::asio::awaitable<HubOutcome> forward_to_hub(std::shared_ptr<Replies> replies, Hub hub,
                                                  nlohmann::json message, std::string session,
                                                  std::chrono::milliseconds wait,
                                                  std::function<void()> handed_over = {});

}  // namespace control
