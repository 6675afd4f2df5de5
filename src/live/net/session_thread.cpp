#include "live/net/session_thread.h"

#include <pthread.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>

#include "live/session/session.h"
#include "live/session/state.h"
#include "net/server.h"

namespace live::net {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using CommandChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, SessionCommand)>;
using StartAnswer = std::expected<SessionThreadHandle, std::string>;

// Commands that arrive faster than the loop takes them wait as pending sends beyond this buffer,
// so the channel never refuses one and a sender never waits.
constexpr std::size_t kCommandBuffer = 256;
// At most this many commands a turn, so that ticks and reads still come between.
constexpr std::size_t kCommandsPerTurn = 64;

// What outside threads share with the running thread. Cleared under the lock when the thread
// ends, before its runtime and channel go, so a late sender finds nothing rather than freed memory.
struct ThreadLink {
  std::mutex mutex;
  CommandChannel* channel = nullptr;
  asio::io_context* runtime = nullptr;
  // The backlog: raised under the lock as a command is sent, lowered as the loop takes it.
  std::atomic<std::size_t> waiting{0};
  std::atomic<std::size_t> waiting_bytes{0};
  std::size_t most_waiting = 0;        // under the lock
  std::size_t most_waiting_bytes = 0;  // under the lock

  static std::size_t frame_bytes(const SessionCommand& command) {
    const auto* frame = std::get_if<command::Frame>(&command);
    return frame ? frame->bytes.size() : 0;
  }

  bool send(SessionCommand command) {
    const std::lock_guard lock(mutex);
    if (channel == nullptr) return false;
    most_waiting = std::max(most_waiting, waiting.fetch_add(1) + 1);
    const std::size_t bytes = frame_bytes(command);
    most_waiting_bytes = std::max(most_waiting_bytes, waiting_bytes.fetch_add(bytes) + bytes);
    channel->async_send(boost::system::error_code{}, std::move(command), asio::detached);
    return true;
  }
  // The loop has taken `command` off the channel.
  void taken(const SessionCommand& command) {
    waiting.fetch_sub(1);
    waiting_bytes.fetch_sub(frame_bytes(command));
  }
  CommandBacklog backlog() {
    const std::lock_guard lock(mutex);
    if (channel == nullptr) return {};
    return {waiting.load(), waiting_bytes.load(), most_waiting, most_waiting_bytes};
  }
  bool post(std::function<void(asio::any_io_executor)> job) {
    const std::lock_guard lock(mutex);
    if (runtime == nullptr) return false;
    asio::post(*runtime, [job = std::move(job), executor = runtime->get_executor()] {
      try {
        job(executor);
      } catch (...) {
        // A job's failure stays with the job; the thread goes on.
      }
    });
    return true;
  }
  void detach() {
    const std::lock_guard lock(mutex);
    channel = nullptr;
    runtime = nullptr;
  }
};

// One per group of copies of a sender: its end is the end of that sender.
struct CommandSender::Token {
  std::shared_ptr<ThreadLink> link;
  explicit Token(std::shared_ptr<ThreadLink> l) : link(std::move(l)) {}
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;
  // Queued behind whatever this sender sent, so nothing sent before the last sender went is lost.
  ~Token() { link->send(command::Stop{}); }
};

struct ThreadAccess {
  static CommandSender sender(std::shared_ptr<ThreadLink> link) {
    CommandSender sender;
    sender.token_ = std::make_shared<CommandSender::Token>(std::move(link));
    return sender;
  }
  static ThreadRuntime runtime(std::shared_ptr<ThreadLink> link) {
    ThreadRuntime runtime;
    runtime.link_ = std::move(link);
    return runtime;
  }
  static std::shared_ptr<ThreadLink> link(const ThreadRuntime& runtime) { return runtime.link_; }
};

bool CommandSender::send(SessionCommand command) const {
  if (token_ != nullptr) return token_->link->send(std::move(command));
  // Held only for the send: should the last strong sender go meanwhile, its stop comes after this.
  const auto token = weak_.lock();
  return token != nullptr && token->link->send(std::move(command));
}

CommandSender CommandSender::weak() const {
  CommandSender sender;
  sender.weak_ = token_ != nullptr ? std::weak_ptr<Token>(token_) : weak_;
  return sender;
}

bool ThreadRuntime::post(std::function<void(asio::any_io_executor)> job) const {
  return link_ != nullptr && link_->post(std::move(job));
}

CommandBacklog ThreadRuntime::backlog() const {
  return link_ != nullptr ? link_->backlog() : CommandBacklog{};
}

Millis millis_since(Clock::time_point start, Clock::time_point now) {
  if (now < start) return 0;
  const auto elapsed = now - start;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
  return static_cast<Millis>(seconds.count()) * 1000 + static_cast<Millis>(nanos.count()) / 1000000;
}

Clock::time_point next_tick_after(Clock::time_point start, Clock::time_point now,
                                  std::chrono::nanoseconds period) {
  if (now < start) return start;
  const auto passed = (now - start) / period;
  return start + (passed + 1) * period;
}

OutboundSink sink_with_end(std::function<void(Outbound)> deliver, std::function<void()> on_end) {
  struct End {
    std::function<void()> on_end;
    ~End() {
      try {
        if (on_end) on_end();
      } catch (...) {
        // Runs inside the thread's table clean-up; a transport's failure must not stop it.
      }
    }
  };
  // Built in place: a temporary End would run its hook on destruction.
  auto end = std::make_shared<End>();
  end->on_end = std::move(on_end);
  return [deliver = std::move(deliver), end = std::move(end)](Outbound item) {
    deliver(std::move(item));
  };
}

namespace {

// The thread's own state while it runs: the engine, the connection table, the clock.
struct SessionLoop {
  LiveSession& session;
  ActionExecutor executor;
  Clock::time_point start;

  Millis now() const { return millis_since(start, Clock::now()); }

  // False on Stop.
  bool handle(SessionCommand& command) {
    return std::visit(
        [this](auto& c) {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, command::Open>) {
            executor.open(c.id, c.via, c.local, std::move(c.events), now(), std::move(c.admitted));
          } else if constexpr (std::is_same_v<C, command::Frame>) {
            executor.frame(c.id, c.bytes, now());
          } else if constexpr (std::is_same_v<C, command::Close>) {
            executor.close(c.id, now());
          } else if constexpr (std::is_same_v<C, command::Export>) {
            if (c.reply) c.reply(export_state(session));
          } else if constexpr (std::is_same_v<C, command::HostEvent>) {
            executor.host_event(c.envelope);
          } else {
            return false;
          }
          return true;
        },
        command);
  }
};

// False on Stop.
bool handle_command(SessionLoop& server, SessionCommand& command) {
  try {
    return server.handle(command);
  } catch (...) {
    // Only a transport's sink or an export's requester can throw here; the session goes on.
    return true;
  }
}

asio::awaitable<void> receive_commands(CommandChannel& channel, ThreadLink& link,
                                       SessionLoop& server) {
  for (;;) {
    auto [error, command] = co_await channel.async_receive(asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    link.taken(command);
    if (!handle_command(server, command)) co_return;
    // The commands already waiting are handled in this same turn, before the writers it woke run:
    // each then sends what the whole turn queued for its peer in one write.
    bool more = true;
    bool stopped = false;
    for (std::size_t i = 1; more && !stopped && i < kCommandsPerTurn; ++i) {
      more = channel.try_receive([&](boost::system::error_code e, SessionCommand next) {
        if (e) {
          stopped = true;
          return;
        }
        link.taken(next);
        stopped = !handle_command(server, next);
      });
    }
    if (stopped) co_return;
  }
}

// Ticks the session every upkeep period, the first at once, until the command loop ends.
asio::awaitable<void> tick_on_schedule(SessionLoop& server) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto due = server.start;  // the first tick is due at once
  for (;;) {
    timer.expires_at(due);
    auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    server.executor.tick(server.now());
    due = next_tick_after(server.start, Clock::now(), kUpkeepPeriod);
  }
}

asio::awaitable<void> serve(CommandChannel& channel, ThreadLink& link, SessionLoop& server) {
  using namespace asio::experimental::awaitable_operators;
  // Whichever ends first (only the command loop does) cancels the other.
  co_await (receive_commands(channel, link, server) || tick_on_schedule(server));
}

// Steps before the loop answer the starter; afterwards the loop runs until Stop.
void run_session_thread(asio::io_context& runtime, std::promise<StartAnswer>& answer,
                        SessionThreadOptions options) {
  // Close-on-exec, so no process the shell starts holds the session's port.
  auto opened = ::net::open_acceptor(runtime.get_executor(), options.bind);
  if (!opened) {
    answer.set_value(std::unexpected(opened.error()));
    return;
  }
  asio::ip::tcp::acceptor acceptor = std::move(*opened);
  boost::system::error_code error;
  const auto local_addr = acceptor.local_endpoint(error);
  if (error) {
    answer.set_value(std::unexpected(error.message()));
    return;
  }

  CommandChannel channel(runtime.get_executor(), kCommandBuffer);
  auto link = std::make_shared<ThreadLink>();
  link->channel = &channel;
  link->runtime = &runtime;
  // However this function ends, nobody reaches the channel or the runtime afterwards.
  struct Detach {
    ThreadLink& link;
    ~Detach() { link.detach(); }
  } detach{*link};

  std::optional<LiveSession> session;
  if (options.import) {
    auto imported = import_state(options.config, *options.import, 0);
    if (!imported) {
      answer.set_value(std::unexpected(imported.error().text));
      return;
    }
    session.emplace(std::move(*imported));
  } else {
    session.emplace(options.config);
  }

  {
    SessionThreadHandle handle{ThreadAccess::runtime(link), local_addr, ThreadAccess::sender(link),
                               std::make_shared<std::atomic<std::uint64_t>>(1),
                               std::make_shared<const std::string>(std::move(options.root))};
    answer.set_value(handle);
    if (options.accept_lan) {
      // The listener lives as long as the runtime; its sender must not keep the thread running.
      SessionThreadHandle own = handle;
      own.commands = handle.commands.weak();
      asio::co_spawn(runtime, options.accept_lan(std::move(acceptor), std::move(own)),
                     [](std::exception_ptr) {});
    }
    // Without a listener task the acceptor stays bound below, until the thread ends.
  }

  SessionLoop server{*session, ActionExecutor(*session), Clock::now()};
  asio::co_spawn(runtime, serve(channel, *link, server),
                 [&runtime](std::exception_ptr) { runtime.stop(); });
  runtime.run();
  // Stop: the connection table goes (each transport's queue ends), the engine, then the link and
  // the channel; the runtime itself, dropped by the thread, cancels the listener and whatever
  // connection tasks are left.
}

void live_net_thread(SessionThreadOptions options, std::promise<StartAnswer> answer) noexcept {
  pthread_setname_np(pthread_self(), std::string(kLiveThreadName).c_str());
  try {
    std::optional<asio::io_context> runtime;
    try {
      runtime.emplace(1);
    } catch (const std::system_error& e) {
      answer.set_value(std::unexpected(e.code().message()));
      return;
    }
    run_session_thread(*runtime, answer, std::move(options));
  } catch (...) {
    // The starter, if still waiting, hears that the thread died (the promise breaks).
  }
}

}  // namespace

SessionThreads::~SessionThreads() {
  std::list<Member> members;
  {
    const std::lock_guard lock(mutex_);
    members.swap(members_);
  }
  // Every server is told first, so they wind down together rather than one after another.
  for (auto& member : members)
    if (member.link) member.link->send(command::Stop{});
  for (auto& member : members) member.thread.join();
}

void SessionThreads::adopt(Member member) {
  std::list<Member> ended;
  {
    const std::lock_guard lock(mutex_);
    for (auto it = members_.begin(); it != members_.end();) {
      const auto next = std::next(it);
      if (it->ended->load()) ended.splice(ended.end(), members_, it);
      it = next;
    }
    members_.push_back(std::move(member));
  }
  for (auto& done : ended) done.thread.join();
}

std::expected<SessionThreadHandle, std::string> start_session_thread(SessionThreadOptions options,
                                                                     SessionThreads& threads) {
  std::promise<StartAnswer> answer;
  auto answered = answer.get_future();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;
  try {
    thread = std::thread(
        [options = std::move(options), answer = std::move(answer), ended]() mutable noexcept {
          live_net_thread(std::move(options), std::move(answer));
          ended->store(true);
        });
  } catch (const std::system_error& e) {
    return std::unexpected(e.code().message());
  }
  StartAnswer started = std::unexpected(std::string(kThreadDiedError));
  try {
    started = answered.get();
  } catch (const std::future_error&) {
    // The thread died before it answered; it is joined all the same.
  }
  threads.adopt({std::move(thread), started ? ThreadAccess::link(started->runtime) : nullptr,
                 std::move(ended)});
  return started;
}

std::expected<SessionThreadHandle, std::string> start_session_thread(SessionThreadOptions options) {
  std::promise<StartAnswer> answer;
  auto answered = answer.get_future();
  try {
    std::thread(live_net_thread, std::move(options), std::move(answer)).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(e.code().message());
  }
  try {
    return answered.get();
  } catch (const std::future_error&) {
    return std::unexpected(std::string(kThreadDiedError));
  }
}

}  // namespace live::net
