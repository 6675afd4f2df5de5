/*
 * Carries connection events from their producers to a page's poll and encodes them as byte
 * records. Senders push into a shared outbound queue; receive waits for the first event, then
 * appends what is ready until the answer is large enough, the queue has nothing more or a close
 * record is written. Either side can end the queue: the last sender's token finishes it, and the
 * EventQueue's destructor abandons it.
 */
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
  // The length goes out high byte first: a size of 258 becomes 0, 0, 1, 2.
  for (int shift = 24; shift >= 0; shift -= 8)
    answer.push_back(static_cast<std::uint8_t>(size >> shift));
  answer.insert(answer.end(), payload, payload + size);
}

}  // namespace

std::string close_record_json(std::string_view reason, std::uint16_t code) {
  // std::map keys: "code" comes before "reason", the byte order of the names.
  const nlohmann::json record = {{"code", code}, {"reason", reason}};
  // Invalid UTF-8 in the reason is replaced; the default handler would throw instead.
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

std::size_t event_weight(const ConnectionEvent& event) {
  if (const auto* message = std::get_if<event::Message>(&event)) return message->bytes.size();
  return 0;
}

struct EventSender::Token {
  std::shared_ptr<::net::OutboundQueue<ConnectionEvent>> events;
  explicit Token(std::shared_ptr<::net::OutboundQueue<ConnectionEvent>> e) : events(std::move(e)) {}
  // A copied token would finish the queue when it was destroyed, while other senders still used
  // it.
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;
  ~Token() { events->finish(); }
};

bool EventSender::send(ConnectionEvent event) const {
  return token_ && token_->events->push(std::move(event));
}

net::EventSink EventSender::sink() const {
  // The callable owns a copy of the sender, so it keeps the shared token alive by itself.
  return [sender = *this](ConnectionEvent event) { return sender.send(std::move(event)); };
}

EventQueue::EventQueue(const asio::any_io_executor& executor)
    : events_(::net::OutboundQueue<ConnectionEvent>::create(executor, ::net::kPageQueueBytes,
                                                            event_weight)),
      turn_(executor, 1) {
  // Puts the one token in; without it the first poll would wait for its turn forever.
  turn_.try_send(boost::system::error_code{});
}

std::shared_ptr<EventQueue> EventQueue::create(const asio::any_io_executor& executor) {
  return std::shared_ptr<EventQueue>(new EventQueue(executor));
}

EventQueue::~EventQueue() {
  events_->abandon();
}

EventSender EventQueue::sender() {
  EventSender sender;
  sender.token_ = std::make_shared<EventSender::Token>(events_);
  return sender;
}

// The caller must hold a shared_ptr to the queue until this completes: the coroutine uses the
// members but does not keep the object alive.
asio::awaitable<Bytes> EventQueue::receive() {
  co_await turn_.async_receive(asio::as_tuple(asio::use_awaitable));
  // A destructor hands the turn on, so that an early co_return or an exception cannot leave later
  // polls waiting.
  struct PassTurn {
    Signal& turn;
    ~PassTurn() { turn.try_send(boost::system::error_code{}); }
  } pass{turn_};

  Bytes answer;
  // The end (every sender gone, or the page fell too far behind) is the "closed" record.
  const auto first = co_await events_->next();
  if (!first) {
    write_recv_record(answer, event::Closed{std::string(kReasonClosed), 0});
    co_return answer;
  }
  if (!write_recv_record(answer, *first)) co_return answer;
  // Drain what is ready; an end found here is reported by the next poll.
  while (answer.size() < kRecvDrainLimit) {
    auto next = events_->try_next();
    if (!next || !write_recv_record(answer, *next)) break;
  }
  co_return answer;
}

}  // namespace live::page
