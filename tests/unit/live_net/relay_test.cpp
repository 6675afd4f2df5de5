/*
 * Runs the relay link over real loopback sockets between a scripted websocket relay and a recorder
 * that plays the session server. FakeRelay works through its scripts on one thread, LinkRunner
 * runs the link's coroutine on another, and RecordingServer turns the commands the link sends into
 * text lines that a test waits for and compares. Answers go the other way: the recorder keeps the
 * sink from an open command, and the test posts items to it on the link's thread. The wire helpers
 * are checked first without sockets, and the last test puts a started session thread in the
 * recorder's place. A script that reads until the link closes needs the link ended before its
 * relay can be joined.
 */
#include "live/net/relay_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "live/net/frame_credit.h"
#include "live/session/session.h"
#include "live/session/session_texts.h"
#include "live_net_test_support.h"

namespace live::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testing::wait_until;

// A string member comes back unescaped, while a number, true or null comes back as its literal
// text, so the expected "null" is four letters and not an empty optional. An empty optional means
// that the key is not a top-level member, that its value is an object, or that the text is not one
// complete JSON object.
TEST(RelayWire, FieldReader) {
  struct Case {
    std::string_view text, key;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {R"({"t":"ready","room":"ABCD2345"})", "t", "ready"},
      {R"({"t":"ready","room":"ABCD2345"})", "room", "ABCD2345"},
      {R"({"t" :"ready"})", "t", "ready"},
      {R"({"t":  "closed","reason":"a\"b"})", "reason", "a\"b"},
      {R"({"reason":"tab\tand \u00e9"})", "reason", "tab\tand \xC3\xA9"},
      {R"({"n": 42 ,"x":1})", "n", "42"},
      {R"({"ok":true})", "ok", "true"},
      {R"({"v":null})", "v", "null"},
      {R"({"x":"y"})", "t", std::nullopt},
      // Only the message's own members count, not what its texts or inner objects hold.
      {R"({"note":"\"t\":\"ready\"","t":"closed"})", "t", "closed"},
      {R"({"inner":{"t":"ready"}})", "t", std::nullopt},
      {R"({"t":{"x":1}})", "t", std::nullopt},
      // Not a JSON object: nothing is read from it.
      {R"({"t":"open)", "t", std::nullopt},
      {R"({"v":null)", "v", std::nullopt},
      {R"(["t","ready"])", "t", std::nullopt},
      {R"({"t":"ready"} trailing)", "t", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(json_string_field(c.text, c.key), c.value) << c.text;
}

TEST(RelayWire, HelloQuotesTheTicket) {
  EXPECT_EQ(relay_hello("abc"), R"({"t":"host","ticket":"abc"})");
  EXPECT_EQ(relay_hello("a\"b\\c\nd\x01"),
            "{\"t\":\"host\",\"ticket\":\"a\\\"b\\\\c\\u000ad\\u0001\"}");
  EXPECT_EQ(relay_hello("é"), "{\"t\":\"host\",\"ticket\":\"é\"}");
}

// A record is one kind byte, a four-byte peer id with its high byte first, and then the payload.
// Five bytes are therefore the shortest record that can be read, and they give a frame with an
// empty payload.
TEST(RelayWire, RecordsAndBackoff) {
  const std::uint8_t four[] = {0, 0, 0, 0};
  EXPECT_FALSE(read_relay_record(four));
  const std::uint8_t five[] = {0, 0x01, 0x02, 0x03, 0x04};
  const auto empty_frame = read_relay_record(five);
  ASSERT_TRUE(empty_frame);
  EXPECT_EQ(empty_frame->peer, 0x01020304u);
  EXPECT_TRUE(empty_frame->payload.empty());
  const std::uint8_t payload[] = {9, 8};
  EXPECT_EQ(relay_record(RelayKind::frame, 0xA0B0C0D0u, payload),
            (Bytes{0, 0xA0, 0xB0, 0xC0, 0xD0, 9, 8}));
  EXPECT_EQ(relay_record(RelayKind::left, 7), (Bytes{2, 0, 0, 0, 7}));

  // The wait doubles from 500 up to a cap: 16000 would become 32000 but is held at 30000, and from
  // there it repeats.
  std::vector<long> waits;
  for (auto backoff = kRelayFirstBackoff; waits.size() < 8; backoff = next_relay_backoff(backoff))
    waits.push_back(static_cast<long>(backoff.count()));
  EXPECT_EQ(waits, (std::vector<long>{500, 1000, 2000, 4000, 8000, 16000, 30000, 30000}));
  // A final code ends the link for good. After the others, a plain 1000 among them, the link may
  // connect again.
  for (std::uint16_t code : {4004, 4005, 4401}) EXPECT_TRUE(is_final_relay_close(code));
  for (std::uint16_t code : {1000, 1005, 4000, 4400}) EXPECT_FALSE(is_final_relay_close(code));
}

// What the link told the session server, as text.
class RecordingServer {
 public:
  // The port is two callbacks, one taking commands and one handing out connection ids from 1
  // upwards. Commands arrive on the link's thread while the test's thread reads the results, hence
  // the lock.
  RelayServerPort port() {
    return {[this](SessionCommand command) {
              const std::lock_guard lock(mutex_);
              log_.push_back(describe(command));
              // The copy lets a test answer this connection later through sink(id). It stays here
              // until drop_sinks, even once a close for the same id has been logged.
              if (auto* open = std::get_if<command::Open>(&command))
                sinks_[open->id] = open->events;
              if (auto* frame = std::get_if<command::Frame>(&command)) {
                ++frames_;
                // Moving the receipt out makes the frame count as unhandled after this call
                // returns. When nothing is being held, the receipt goes away with the command and
                // the peer gets its share back at once.
                if (holding_) {
                  held_.push_back(std::move(frame->receipt));
                  most_held_ = std::max(most_held_, held_.size());
                }
              }
              return true;
            },
            [this] { return ++next_id_; }};
  }
  // Returns a copy of the whole log, which can be longer than `count`, or shorter when the wait
  // runs out. Callers compare the full vector or check its size before they index it.
  std::vector<std::string> wait_for(std::size_t count) {
    wait_until([&] {
      const std::lock_guard lock(mutex_);
      return log_.size() >= count;
    });
    const std::lock_guard lock(mutex_);
    return log_;
  }
  // Throws when no open command for `id` has been recorded, so a test first waits for the matching
  // "open" line.
  OutboundSink sink(ConnectionId id) {
    const std::lock_guard lock(mutex_);
    return sinks_.at(id);
  }
  // The server drops its queues on its own thread, before its runtime goes.
  void drop_sinks() {
    const std::lock_guard lock(mutex_);
    sinks_.clear();
    held_.clear();
  }
  // From now on frames stay unhandled, as behind a busy session, until released.
  void hold_frames() {
    const std::lock_guard lock(mutex_);
    holding_ = true;
  }
  // On the link's thread, as the session would hand the frames' shares back.
  void release_held() {
    const std::lock_guard lock(mutex_);
    // Destroying the receipts is what returns the shares. This happens under mutex_, so a receipt
    // that sent a command into port() from its destructor would deadlock.
    held_.clear();
  }
  std::size_t held() {
    const std::lock_guard lock(mutex_);
    return held_.size();
  }
  // A high-water mark: release_held empties the list but does not lower this.
  std::size_t most_held() {
    const std::lock_guard lock(mutex_);
    return most_held_;
  }
  std::size_t frames() {
    const std::lock_guard lock(mutex_);
    return frames_;
  }

 private:
  // Produces the lines the tests compare literally. A frame keeps the space before its payload, so
  // an empty frame on connection 1 reads "frame 1 " with a trailing space.
  static std::string describe(const SessionCommand& command) {
    if (const auto* open = std::get_if<command::Open>(&command))
      return "open " + std::to_string(open->id) + " " + open->via + (open->local ? " local" : "");
    if (const auto* frame = std::get_if<command::Frame>(&command))
      return "frame " + std::to_string(frame->id) + " " +
             std::string(frame->bytes.begin(), frame->bytes.end());
    if (const auto* close = std::get_if<command::Close>(&command))
      return "close " + std::to_string(close->id);
    if (const auto* event = std::get_if<command::HostEvent>(&command)) {
      std::string text = "event";
      // The body has to be a map, as the pointer is used unchecked. A value that is neither text
      // nor an unsigned number leaves nothing after its "=".
      for (const auto& [key, value] : *event->envelope.b.as_map()) {
        text += " " + std::string(*key.as_str()) + "=";
        if (const auto s = value.as_str())
          text += std::string(*s);
        else if (const auto n = value.as_u64())
          text += std::to_string(*n);
      }
      return text;
    }
    return "other";
  }

  // Guards the fields below except next_id_, which the id callback alone touches.
  std::mutex mutex_;
  std::vector<std::string> log_;
  std::map<ConnectionId, OutboundSink> sinks_;
  ConnectionId next_id_ = 0;
  bool holding_ = false;
  std::vector<FrameReceipt> held_;
  std::size_t most_held_ = 0;
  std::size_t frames_ = 0;
};

// A relay on 127.0.0.1: each connection runs the next script, on the relay's own thread.
using RelayWs = websocket::stream<tcp::socket>;
class FakeRelay {
 public:
  // Port 0 lets the system pick a free port, which url() reads back. The acceptor is already
  // listening when the constructor returns, so a link may connect before the thread reaches
  // accept().
  explicit FakeRelay(std::vector<std::function<void(RelayWs&)>> scripts)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, scripts = std::move(scripts)] {
      for (const auto& script : scripts) {
        try {
          RelayWs ws(acceptor_.accept());
          ws.accept();
          script(ws);
        } catch (const std::exception&) {
          // A failed accept, or a socket error that a script lets through, ends the thread, and
          // the scripts after it do not run.
          return;
        }
      }
    });
  }
  ~FakeRelay() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    // Waits for the running script to return, so whatever that script waits for has to have
    // happened by now.
    thread_.join();
  }
  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) +
           "/live/relay/host/ABCD2345";
  }

 private:
  // Declared before the acceptor, which is built on it and has to be destroyed first.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// Blocks for one whole message. A close or a socket error throws, which leaves the script and ends
// the relay's thread.
std::string read_message(RelayWs& ws) {
  beast::flat_buffer buffer;
  ws.read(buffer);
  return beast::buffers_to_string(buffer.cdata());
}
void send_text(RelayWs& ws, std::string_view text) {
  ws.text(true);
  ws.write(asio::buffer(text));
}
// `head` holds the raw record header: {0, 0, 0, 0, 7} with "abc" is a frame from peer 7, eight
// bytes in all. The zero bytes survive because the string is built from a range and not from a C
// string.
void send_binary(RelayWs& ws, std::initializer_list<std::uint8_t> head,
                 std::string_view payload = {}) {
  std::string bytes(head.begin(), head.end());
  bytes += payload;
  ws.binary(true);
  ws.write(asio::buffer(bytes));
}
// Reads until the link's close arrives (Beast answers it), or the link goes.
void drain(RelayWs& ws) {
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  while (!ec) ws.read(buffer, ec);
}

// The link, run on a thread of the test's own.
class LinkRunner {
 public:
  LinkRunner(RecordingServer& server, std::string url, std::string ticket,
             RelayOptions options = {})
      : server_(server),
        guard_(io_.get_executor()),
        stop_(std::make_shared<RelayStop>([this](std::function<void()> job) {
          // Gives the stop object a way onto the link's thread, so that set() can be called from
          // the test's thread.
          asio::post(io_, std::move(job));
          return true;
        })) {
    // The completion handler ignores the exception, so ended_ says that the client finished and
    // not that it finished well.
    asio::co_spawn(io_,
                   run_relay_client(server.port(), std::move(url), std::move(ticket), stop_,
                                    std::move(options)),
                   [this](const std::exception_ptr&) { ended_ = true; });
    thread_ = std::thread([this] { io_.run(); });
  }
  // The order matters: the client ends first, then the recorder's sinks and receipts are destroyed
  // on the link's thread while the loop still runs jobs, and after that the loop is stopped and
  // joined. Waiting for the promise also keeps `dropped` alive until the job has used it.
  ~LinkRunner() {
    stop_->set();
    wait_until([&] { return ended_.load(); });
    std::promise<void> dropped;
    asio::post(io_, [&] {
      server_.drop_sinks();
      dropped.set_value();
    });
    dropped.get_future().wait();
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  void stop() { stop_->set(); }
  bool ended() {
    return wait_until([&] { return ended_.load(); });
  }
  // Runs `job` on the link's thread and waits for it.
  void on_link(const std::function<void()>& job) {
    // Must not be called from the link's thread, which would then wait for a job it has to run
    // itself. A job that throws would escape io_.run() and terminate the process.
    std::promise<void> done;
    asio::post(io_, [&] {
      job();
      done.set_value();
    });
    done.get_future().wait();
  }
  // Hands the sink an item on the link's thread, as the session server would.
  void deliver(OutboundSink sink, Outbound item) {
    // Returns without waiting, so a test sees the effect later, through the relay or the log.
    asio::post(
        io_, [sink = std::move(sink), item = std::move(item)]() mutable { sink(std::move(item)); });
  }

 private:
  RecordingServer& server_;
  asio::io_context io_;
  // Keeps io_.run() going after the client has ended, so that jobs from on_link and the destructor
  // still get run.
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::shared_ptr<RelayStop> stop_;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

TEST(RelayLink, CarriesPeersBothWaysUntilTheRelayEndsIt) {
  RecordingServer server;
  std::optional<LinkRunner> link;
  std::string hello, to_peer;
  FakeRelay relay({[&](RelayWs& ws) {
    hello = read_message(ws);
    send_text(ws, R"({"t":"ready","room":"ABCD2345"})");
    send_text(ws, R"({"t" :"ready"})");
    // The type is matched by exact case: this message leaves no line in the log.
    send_text(ws, R"({"t":"Ready"})");
    // Reported as "closing", but the connection goes on: the records below are still carried.
    send_text(ws, R"({"t":"closed"})");
    send_binary(ws, {1, 0, 0, 0, 7});
    send_binary(ws, {0, 0, 0, 0, 7}, "abc");
    // Peer 9 was never announced, the next record is a byte too short for a kind and an id, and
    // the one after it says an unknown peer left. These three leave nothing in the log.
    send_binary(ws, {0, 0, 0, 0, 9}, "nobody");
    send_binary(ws, {0, 0, 0, 7});
    send_binary(ws, {2, 0, 0, 0, 9});
    // A header without payload is still a frame, logged as "frame 1 ".
    send_binary(ws, {0, 0, 0, 0, 7});
    to_peer = read_message(ws);        // what the server sent peer 7
    send_binary(ws, {1, 0, 0, 0, 7});  // the same peer again: a new connection replaces the old
    send_binary(ws, {2, 0, 0, 0, 7});
    // 4401 is one of the final codes, so the link reports the code and reason and ends instead of
    // connecting again.
    ws.close(websocket::close_reason(static_cast<websocket::close_code>(4401), "x"));
    drain(ws);
  }});
  link.emplace(server, relay.url(), "t\"k");
  // The fifth line is "frame 1 abc". By then connection 1 has been opened, so sink(1) below finds
  // it.
  const auto opened = server.wait_for(5);
  ASSERT_GE(opened.size(), 5u);
  link->deliver(server.sink(1), outbound::Data{Bytes{'o', 'u', 't'}});

  EXPECT_EQ(server.wait_for(10),
            (std::vector<std::string>{"event state=ready room=ABCD2345", "event state=ready room=",
                                      "event state=closing reason=", "open 1 relay", "frame 1 abc",
                                      "frame 1 ", "close 1", "open 2 relay", "close 2",
                                      "event state=closed code=4401 reason=x"}));
  EXPECT_TRUE(link->ended());
  EXPECT_EQ(hello, R"({"t":"host","ticket":"t\"k"})");
  // The length is spelled out because the text begins with zero bytes: five of header (kind 0,
  // peer 7) and three of payload.
  EXPECT_EQ(to_peer, std::string("\0\0\0\0\7out", 8));
}

// A peer behind the relay that sends faster than the session takes its frames: the link reads on
// only while that peer's frames waiting for the session are within its share, so the relay, not
// this process, holds the rest.
TEST(RelayLink, APeerIsReadOnlyWithinItsShareOfTheSession) {
  RecordingServer server;
  server.hold_frames();
  const std::size_t share = kUnadmittedCredit.frames;
  // One more than three full shares, so the link has to be let go on several times. With a share
  // of 4 that would be 13 frames, arriving as 4, 4, 4 and 1.
  const std::size_t frames = 3 * share + 1;
  FakeRelay relay({[&](RelayWs& ws) {
    read_message(ws);
    send_binary(ws, {1, 0, 0, 0, 7});
    for (std::size_t n = 0; n < frames; ++n) send_binary(ws, {0, 0, 0, 0, 7}, "f");
    drain(ws);
  }});
  LinkRunner link(server, relay.url(), "t");
  // Each round waits for a full share to be held, or for the last frame, and then releases on the
  // link's thread. Without the release the link would stop reading and the count would stand
  // still.
  while (server.frames() < frames) {
    ASSERT_TRUE(wait_until([&] { return server.held() >= share || server.frames() == frames; }));
    link.on_link([&] { server.release_held(); });
  }
  // More would mean that the link read past the share, fewer that it stopped too early.
  EXPECT_EQ(server.most_held(), share);
}

TEST(RelayLink, AnOrdinaryCloseReconnectsAndAFinalOneEnds) {
  RecordingServer server;
  int hellos = 0;
  FakeRelay relay({[&](RelayWs& ws) {
                     read_message(ws);
                     ++hellos;
                     // An ordinary close (1000): the link waits out its backoff and connects
                     // again, which brings up the second script.
                     ws.close(websocket::close_code::normal);
                     drain(ws);
                   },
                   [&](RelayWs& ws) {
                     read_message(ws);
                     ++hellos;
                     ws.close(
                         websocket::close_reason(static_cast<websocket::close_code>(4005), "gone"));
                     drain(ws);
                   }});
  LinkRunner link(server, relay.url(), "t");
  EXPECT_EQ(server.wait_for(2),
            (std::vector<std::string>{"event state=reconnecting",
                                      "event state=closed code=4005 reason=gone"}));
  // No stop() was called: the final code 4005 alone makes the client finish.
  EXPECT_TRUE(link.ended());
  EXPECT_EQ(hellos, 2);
}

TEST(RelayLink, AnUnreachableRelayIsRetriedAndAStopWhileWaitingEndsAtOnce) {
  std::string url;
  {
    asio::io_context io;
    // Borrows a free port and gives it up at the end of the block, so the URL points at a port
    // where nothing listens.
    tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    url = "ws://127.0.0.1:" + std::to_string(probe.local_endpoint().port()) +
          "/live/relay/host/ABCD2345";
  }
  RecordingServer server;
  LinkRunner link(server, url, "t");
  const auto events = server.wait_for(4);
  ASSERT_GE(events.size(), 4u);
  // A failed attempt gives two lines, one with the error text and one without, so four lines are
  // two attempts.
  for (std::size_t i = 0; i < 4; i += 2) {
    EXPECT_TRUE(events[i].starts_with("event state=reconnecting error=")) << events[i];
    EXPECT_NE(events[i], "event state=reconnecting error=");
    EXPECT_EQ(events[i + 1], "event state=reconnecting");
  }
  link.stop();
  EXPECT_TRUE(link.ended());
  // Asks for more lines than will come, so that the wait runs its full time and a line arriving
  // after "stopped" would show up as the last one.
  EXPECT_EQ(server.wait_for(99).back(), "event state=stopped");
}

TEST(RelayLink, AStopWhileConnectedSaysEndAndCloses) {
  RecordingServer server;
  std::string after_hello;
  std::optional<LinkRunner> link;
  FakeRelay relay({[&](RelayWs& ws) {
    read_message(ws);
    send_text(ws, R"({"t":"ready"})");
    // The link says goodbye with a message of its own before it closes; drain then answers the
    // close.
    after_hello = read_message(ws);
    drain(ws);
  }});
  link.emplace(server, relay.url(), "t");
  EXPECT_EQ(server.wait_for(1), (std::vector<std::string>{"event state=ready room="}));
  link->stop();
  EXPECT_TRUE(link->ended());
  EXPECT_EQ(server.wait_for(2).back(), "event state=stopped");
  link.reset();
  EXPECT_EQ(after_hello, R"({"t":"end"})");
}

// A relay whose socket stays open but that reads and sends nothing more (the machine behind it
// went away): the link gives that connection up and connects again.
TEST(RelayLink, AHalfOpenRelayIsGivenUpAndReconnected) {
  constexpr std::size_t kMiB = 1024 * 1024;
  const struct {
    std::string name;
    RelayOptions options;
    std::size_t frames;  // for the peer, each of 1 MiB
  } cases[] = {
      // Frames for the peer pile up behind the stalled write until the queue's bound.
      {"with traffic", {}, 200},
      // Nothing to send: the link's ping goes unanswered.
      {"silent", {.idle_limit = 600ms}, 0},
  };
  for (const auto& c : cases) {
    RecordingServer server;
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::atomic<int> hellos = 0;
    std::optional<LinkRunner> link;
    FakeRelay relay({[&](RelayWs& ws) {
                       read_message(ws);
                       ++hellos;
                       send_binary(ws, {1, 0, 0, 0, 7});
                       std::unique_lock lock(mutex);
                       // Keeps the socket open without reading from it. The limit of 60 s lets the
                       // relay's thread finish even when a failed assertion leaves the test before
                       // the release.
                       released.wait_for(lock, 60s, [&] { return release; });
                     },
                     [&](RelayWs& ws) {
                       read_message(ws);
                       ++hellos;
                       send_binary(ws, {1, 0, 0, 0, 8});
                       drain(ws);
                     }});
    link.emplace(server, relay.url(), "t", c.options);
    ASSERT_EQ(server.wait_for(1), std::vector<std::string>{"open 1 relay"}) << c.name;
    // 200 frames come to 200 MiB, none of which the relay reads. Connection 1 may be closed
    // partway through; sink(1) still finds its entry, since the recorder keeps the sinks.
    for (std::size_t i = 0; i < c.frames; ++i)
      link->deliver(server.sink(1), outbound::Data{Bytes(kMiB)});
    EXPECT_EQ(server.wait_for(3),
              (std::vector<std::string>{"open 1 relay", "close 1", "event state=reconnecting"}))
        << c.name;
    // The stalled relay lets go only now, so its next connection can be taken.
    {
      const std::lock_guard lock(mutex);
      release = true;
    }
    released.notify_all();
    EXPECT_EQ(server.wait_for(4).back(), "open 2 relay") << c.name;
    EXPECT_EQ(hellos, 2) << c.name;
    // The link goes before the relay, which is declared later and would otherwise be destroyed
    // first, waiting for a drain that ends with the link.
    link.reset();
  }
}

TEST(RelayLink, APeerReachesTheSessionEngine) {
  SessionThreadOptions options;
  options.config.app = "board";
  options.config.token = Bytes{'r', 't'};
  options.bind = {asio::ip::address_v4::loopback(), 0};
  auto server = start_session_thread(std::move(options));
  ASSERT_TRUE(server) << server.error();

  Envelope hello = new_envelope(kKindHello);
  // The token is the text form of the two bytes set in the options above, and the app name is the
  // same as there.
  hello.b = BodyBuilder()
                .add("v", Value(1))
                .add("app", Value("board"))
                .add("schema", Value(1))
                .add("token", Value("rt"))
                .done();
  const Bytes frame = encode_envelope(hello);
  std::string answer;
  FakeRelay relay({[&](RelayWs& ws) {
    read_message(ws);
    send_binary(ws, {1, 0, 0, 0, 3});
    send_binary(ws, {0, 0, 0, 0, 3},
                std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()));
    answer = read_message(ws);
    drain(ws);
  }});
  auto link = spawn_relay_link(*server, relay.url(), "t");
  ASSERT_TRUE(link);
  ASSERT_TRUE(wait_until([&] { return !answer.empty(); }));
  link->stop();
  server->commands.send(command::Stop{});

  // Without the five header bytes, the substr(5) below would throw.
  ASSERT_GE(answer.size(), 5u);
  EXPECT_EQ(answer.substr(0, 5), std::string("\0\0\0\0\3", 5));
  const std::string_view payload = std::string_view(answer).substr(5);
  auto reply = decode_envelope(
      ByteView(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->t, "waiting");  // the engine holds a joiner until a host lets it in
}

}  // namespace
}  // namespace live::net
