#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "control/hub_outcome.h"

namespace control {

// How long a request thread waits for the hub page's reply.
inline constexpr std::chrono::seconds kHubWait{120};

// One request waiting for the hub: the first outcome delivered counts, later ones are dropped.
class ReplySlot {
 public:
  void deliver(HubOutcome outcome);
  // The delivered outcome, or none when the deadline passed first.
  std::optional<HubOutcome> wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<HubOutcome> outcome_;
};

// The requests handed to the hub that wait for its reply, by request id.
class Replies {
 public:
  struct Waiting {
    std::uint64_t id;
    std::shared_ptr<ReplySlot> slot;
  };
  // Gives the next request id (the first is 1, never reused) and enters it.
  Waiting open();
  // Sends the outcome to the request waiting under `id` and removes it; nothing when none waits.
  void deliver(std::uint64_t id, HubOutcome outcome);
  void remove(std::uint64_t id);
  std::size_t waiting() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<ReplySlot>> pending_;
  std::atomic<std::uint64_t> counter_{0};
};

// One message on its way to the hub page, with the script that hands it over there.
struct HubRequest {
  std::uint64_t id;
  const nlohmann::json& message;
  std::string_view session;
  std::string script;
};

// Hands a request to the hub page. It may call `unavailable` (from any thread, at most once) when
// there is no hub window or the window cannot take the script.
using Hub = std::function<void(const HubRequest& request, std::function<void()> unavailable)>;

// The page script: calls the hub's control hook with the id, the message and {id: session}, or,
// when the page has no hook, answers the request as missing through the page's command call.
std::string hub_request_script(std::uint64_t id, const nlohmann::json& message,
                               std::string_view session);

// Hands the message to the hub and waits up to `wait` (on the monotonic clock) for its reply.
HubOutcome forward_to_hub(const std::shared_ptr<Replies>& replies, const Hub& hub,
                          const nlohmann::json& message, const std::string& session,
                          std::chrono::milliseconds wait);

}  // namespace control
