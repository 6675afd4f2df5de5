#include "control/hand_over.h"

namespace control {

void ReplySlot::deliver(HubOutcome outcome) {
  {
    std::lock_guard lock(mutex_);
    if (outcome_) return;
    outcome_ = std::move(outcome);
  }
  ready_.notify_all();
}

std::optional<HubOutcome> ReplySlot::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  ready_.wait_until(lock, deadline, [this] { return outcome_.has_value(); });
  return std::move(outcome_);
}

Replies::Waiting Replies::open() {
  Waiting waiting{counter_.fetch_add(1) + 1, std::make_shared<ReplySlot>()};
  std::lock_guard lock(mutex_);
  pending_.insert_or_assign(waiting.id, waiting.slot);
  return waiting;
}

void Replies::deliver(std::uint64_t id, HubOutcome outcome) {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  it->second->deliver(std::move(outcome));
  pending_.erase(it);
}

void Replies::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  pending_.erase(id);
}

std::size_t Replies::waiting() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

std::string hub_request_script(std::uint64_t id, const nlohmann::json& message,
                               std::string_view session) {
  using nlohmann::json;
  const std::string number = std::to_string(id);
  const auto compact = [](const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
  };
  return "window.__qmDesktopControl?window.__qmDesktopControl(" + number + "," + compact(message) +
         ",{id:" + compact(json(session)) +
         "}):window.__qmInvoke('qm_control_reply',{id:" + number + ",answer:null,missing:true})";
}

HubOutcome forward_to_hub(const std::shared_ptr<Replies>& replies, const Hub& hub,
                          const nlohmann::json& message, const std::string& session,
                          std::chrono::milliseconds wait) {
  // The entry exists before the page can answer, so an early reply waits in the slot.
  const auto waiting = replies->open();
  hub(HubRequest{waiting.id, message, session, hub_request_script(waiting.id, message, session)},
      [replies, id = waiting.id] { replies->deliver(id, HubOutcome::none()); });
  auto outcome = waiting.slot->wait_until(std::chrono::steady_clock::now() + wait);
  replies->remove(waiting.id);
  return outcome ? std::move(*outcome) : HubOutcome::none();
}

}  // namespace control
