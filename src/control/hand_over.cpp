#include "control/hand_over.h"

#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace control {

namespace asio = boost::asio;
using nlohmann::json;

std::uint64_t Replies::open(Receiver receiver) {
  const std::uint64_t id = counter_.fetch_add(1) + 1;
  std::lock_guard lock(mutex_);
  pending_.insert_or_assign(id, std::move(receiver));
  return id;
}

void Replies::deliver(std::uint64_t id, HubOutcome outcome) {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  // Under the lock: once remove() has returned, no receiver of that request runs any more.
  it->second(std::move(outcome));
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

std::string hub_request_script(std::uint64_t id, const json& message, std::string_view session) {
  const auto compact = [](const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
  };
  // The message travels as a JSON string that the page reads with JSON.parse: pasted in as an
  // object literal, a "__proto__" member would become the object's prototype.
  const std::string text = compact(json(compact(message)));
  const std::string number = std::to_string(id);
  std::string script;
  script.reserve(text.size() + session.size() + 192);
  script += "window.__qmDesktopControl?window.__qmDesktopControl(";
  script += number;
  script += ",JSON.parse(";
  script += text;
  script += "),{id:";
  script += compact(json(session));
  script += "}):window.__qmInvoke('qm_control_reply',{id:";
  script += number;
  script += ",answer:null,missing:true})";
  return script;
}

asio::awaitable<HubOutcome> forward_to_hub(std::shared_ptr<Replies> replies, Hub hub, json message,
                                           std::string session, std::chrono::milliseconds wait,
                                           std::function<void()> handed_over) {
  struct Waiting {
    explicit Waiting(const asio::any_io_executor& executor) : wake(executor) {}
    asio::steady_timer wake;
    std::optional<HubOutcome> outcome;
  };
  const auto executor = co_await asio::this_coro::executor;
  auto waiting = std::make_shared<Waiting>(executor);
  // The entry exists before the page can answer. The outcome comes back on this executor.
  const std::uint64_t id =
      replies->open([weak = std::weak_ptr<Waiting>(waiting), executor](HubOutcome outcome) {
        asio::post(executor, [weak, outcome = std::move(outcome)]() mutable {
          if (auto w = weak.lock(); w && !w->outcome) {
            w->outcome = std::move(outcome);
            w->wake.cancel();
          }
        });
      });
  struct Leave {
    Replies& replies;
    std::uint64_t id;
    ~Leave() { replies.remove(id); }
  } leave{*replies, id};

  waiting->wake.expires_after(wait);
  {
    std::string script = hub_request_script(id, message, session);
    hub(HubRequest{id, message, session, std::move(script)},
        [replies, id] { replies->deliver(id, HubOutcome::none()); });
  }
  message = json();  // the hub has its own copy now
  if (handed_over) handed_over();
  co_await waiting->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return waiting->outcome ? std::move(*waiting->outcome) : HubOutcome::none();
}

}  // namespace control
