#include "live/page/connection_events.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

namespace live::page {

namespace asio = boost::asio;

namespace {

void append_record(Bytes& answer, std::uint8_t kind, const std::uint8_t* payload,
                   std::size_t size) {
  answer.push_back(kind);
  for (int shift = 24; shift >= 0; shift -= 8)
    answer.push_back(static_cast<std::uint8_t>(size >> shift));
  answer.insert(answer.end(), payload, payload + size);
}

}  // namespace

std::string close_record_json(std::string_view reason, std::uint16_t code) {
  // std::map keys: "code" comes before "reason", the byte order of the names.
  const nlohmann::json record = {{"code", code}, {"reason", reason}};
  return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool write_recv_record(Bytes& answer, const ConnectionEvent& event) {
  if (std::holds_alternative<event::Opened>(event)) {
    append_record(answer, kRecordOpened, nullptr, 0);
    return true;
  }
  if (const auto* message = std::get_if<event::Message>(&event)) {
    append_record(answer, kRecordMessage, message->bytes.data(), message->bytes.size());
    return true;
  }
  const auto& closed = std::get<event::Closed>(event);
  const std::string json = close_record_json(closed.reason, closed.code);
  append_record(answer, kRecordClose, reinterpret_cast<const std::uint8_t*>(json.data()),
                json.size());
  return false;
}

Bytes gone_answer() {
  Bytes answer;
  write_recv_record(answer, event::Closed{std::string(kReasonGone), 0});
  return answer;
}

struct EventSender::Token {
  std::shared_ptr<EventQueue::Shared> shared;
  explicit Token(std::shared_ptr<EventQueue::Shared> s) : shared(std::move(s)) {}
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;
  ~Token() {
    {
      const std::lock_guard lock(shared->mutex);
      shared->ended = true;
    }
    shared->arrived->try_send(boost::system::error_code{});
  }
};

bool EventSender::send(ConnectionEvent event) const {
  if (!token_) return false;
  auto& shared = *token_->shared;
  {
    const std::lock_guard lock(shared.mutex);
    if (shared.receiver_gone) return false;
    shared.events.push_back(std::move(event));
  }
  // A full signal already promises a look at the queue; one ring is enough.
  shared.arrived->try_send(boost::system::error_code{});
  return true;
}

net::EventSink EventSender::sink() const {
  return [sender = *this](ConnectionEvent event) { return sender.send(std::move(event)); };
}

EventQueue::EventQueue(const asio::any_io_executor& executor)
    : shared_(std::make_shared<Shared>()), turn_(executor, 1) {
  shared_->arrived = std::make_shared<Signal>(executor, 1);
  turn_.try_send(boost::system::error_code{});
}

std::shared_ptr<EventQueue> EventQueue::create(const asio::any_io_executor& executor) {
  return std::shared_ptr<EventQueue>(new EventQueue(executor));
}

EventQueue::~EventQueue() {
  const std::lock_guard lock(shared_->mutex);
  shared_->receiver_gone = true;
  shared_->events.clear();
}

EventSender EventQueue::sender() {
  EventSender sender;
  sender.token_ = std::make_shared<EventSender::Token>(shared_);
  return sender;
}

asio::awaitable<Bytes> EventQueue::receive() {
  co_await turn_.async_receive(asio::as_tuple(asio::use_awaitable));
  struct PassTurn {
    Signal& turn;
    ~PassTurn() { turn.try_send(boost::system::error_code{}); }
  } pass{turn_};

  Bytes answer;
  for (;;) {
    std::optional<ConnectionEvent> first;
    {
      const std::lock_guard lock(shared_->mutex);
      if (!shared_->events.empty()) {
        first = std::move(shared_->events.front());
        shared_->events.pop_front();
      } else if (shared_->ended) {
        write_recv_record(answer, event::Closed{std::string(kReasonClosed), 0});
        co_return answer;
      }
    }
    if (first) {
      if (!write_recv_record(answer, *first)) co_return answer;
      break;
    }
    co_await shared_->arrived->async_receive(asio::as_tuple(asio::use_awaitable));
  }
  // Drain what is ready; an end found here is reported by the next poll.
  while (answer.size() < kRecvDrainLimit) {
    std::optional<ConnectionEvent> next;
    {
      const std::lock_guard lock(shared_->mutex);
      if (shared_->events.empty()) break;
      next = std::move(shared_->events.front());
      shared_->events.pop_front();
    }
    if (!write_recv_record(answer, *next)) break;
  }
  co_return answer;
}

}  // namespace live::page
