// Page connections and session commands against real session servers on loopback threads.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "../live_net/live_net_test_support.h"
#include "commands/body_bytes.h"
#include "commands/table.h"
#include "live/msg/envelope.h"
#include "live/msg/msgpack.h"
#include "live/page/discovery.h"
#include "live/page/page_connections.h"
#include "live/page/send_batch.h"
#include "live/page/session_commands.h"
#include "live/session/session.h"
#include "live/session/session_texts.h"
#include "page_test_support.h"

namespace live::page {
namespace {

using net::testing::live_threads;
using net::testing::wait_until;
using testing::parse_records;
using testing::records;

// TearDown closes just these two windows, so a test that opens a session under another label has
// to clean it up itself or the final thread count never reaches zero.
constexpr std::string_view kBoard1 = "app-board-1";
constexpr std::string_view kBoard2 = "app-board-2";

// A batch of one frame: the page's host hello.
Bytes host_hello_batch() {
  // Only the last byte of the four-byte big-endian length is written and the other three stay
  // zero, so this works just for a hello shorter than 256 bytes. A 40-byte hello gives 0, 0, 0, 40
  // and then the frame.
  const Bytes frame = net::testing::host_hello();
  Bytes batch(4 + frame.size());
  batch[3] = static_cast<std::uint8_t>(frame.size());
  std::copy(frame.begin(), frame.end(), batch.begin() + 4);
  return batch;
}

// Tells whether something still listens on the loopback port. The error-code overload turns a
// refused connection into false instead of an exception, and the socket's destructor drops the
// connection on return, so a probe leaves nothing open.
bool port_answers(std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code error;
  socket.connect({boost::asio::ip::address_v4::loopback(), port}, error);
  return !error;
}

// Gives each test one registry, a runtime thread for its coroutines and helpers that block the
// test thread. Server threads are counted by a function that takes no registry, so the exact
// counts in the tests hold only when no server of an earlier test is left; that is why both SetUp
// and TearDown wait for zero.
class PageSessionsTest : public ::testing::Test {
 protected:
  // Servers must listen on the loopback address, because port_answers probes them there.
  PageSessionsTest() { registry_.bind_address = boost::asio::ip::address_v4::loopback(); }
  void SetUp() override {
    ASSERT_TRUE(wait_until([] { return live_threads() == 0; }));
  }
  void TearDown() override {
    // Tests that already cleaned up a window run this a second time for the same label, so a
    // repeated cleanup has to be harmless. The wait below must outlast the delay during which an
    // ended session's server keeps serving.
    for (const auto label : {kBoard1, kBoard2}) cleanup_window_live(registry_, std::string(label));
    EXPECT_TRUE(wait_until([] { return live_threads() == 0; }));
  }

  // The defaults describe the ordinary case, a local session of the "board" app. The address field
  // is left empty, so a "join" opened through here is refused unless the test has replaced
  // start_join.
  std::expected<ConnectionId, std::string> open(std::string_view label, std::string kind = "local",
                                                std::string app = "board") {
    return open_connection(registry_, label, OpenArgs{std::move(kind), "", std::move(app), {}},
                           runtime_.executor());
  }
  // Blocks the test thread until the poll has an answer. A live connection with no pending event
  // would hold the test here, so a test that needs to act during a poll starts receive on the
  // runtime itself.
  Bytes recv(std::string_view label, ConnectionId id) {
    return runtime_.run(receive(registry_, std::string(label), id));
  }
  // Runs the export coroutine to its end and hands back either the encoded state or the refusal
  // text, which lets tests compare both with plain equality.
  std::expected<Bytes, std::string> export_state_of(std::string_view label) {
    return runtime_.run(export_session(registry_, std::string(label)));
  }
  // Polls until a message record arrives whose envelope has this kind.
  bool recv_kind(std::string_view label, ConnectionId id, std::string_view kind) {
    // The bound counts answers, not time, since each recv blocks by itself. Records that do not
    // match are dropped, as is the rest of the answer that holds the match, so a later call cannot
    // find them again.
    for (int i = 0; i < 20; ++i) {
      for (const auto& r : parse_records(recv(label, id))) {
        // A close is the last record a connection delivers here, so searching on would only
        // collect further "gone" answers.
        if (r.kind == kRecordClose) return false;
        if (r.kind != kRecordMessage) continue;
        // A payload that does not decode as an envelope is skipped and does not fail the search.
        auto envelope = decode_envelope(r.payload);
        if (envelope && envelope->t == kind) return true;
      }
    }
    return false;
  }

  // Declared before the registry, so it is destroyed after it: the runtime thread still exists
  // while the registry, whose connections use its executor, is torn down.
  net::testing::RuntimeThread runtime_;
  LiveRegistry registry_{"/site", true};
};

// Follows one window from its first open to the welcome, then tries the opens that must be
// refused. The order matters, because the last expectation depends on how many ids the earlier
// opens used up.
TEST_F(PageSessionsTest, TheWindowsPageTalksToItsOwnSessionAndASecondOpenIsBusy) {
  const auto id = open(kBoard1);
  ASSERT_TRUE(id.has_value()) << id.error();
  EXPECT_EQ(*id, 1u);
  // "0:0" is an Opened record with an empty payload. It arrives before the page has sent anything.
  EXPECT_EQ(records(recv(kBoard1, *id)), (std::vector<std::string>{"0:0"}));
  // The welcome awaited on the next line is the server's reply to this hello, so the batch has to
  // go first.
  ASSERT_TRUE(send_batch(registry_, kBoard1, std::to_string(*id), host_hello_batch()));
  EXPECT_TRUE(recv_kind(kBoard1, *id, kKindWelcome));

  const SessionInfo info = window_session_info(registry_, std::string(kBoard1));
  EXPECT_TRUE(info.running);
  EXPECT_NE(info.port, 0);
  EXPECT_EQ(info.app, "board");
  // The port is chosen at run time, so only the fixed start of the JSON is compared: its first 22
  // characters end just after the "port" key.
  EXPECT_EQ(session_info_json(info).substr(0, 22), R"({"running":true,"port")");

  EXPECT_EQ(open(kBoard1), std::unexpected(std::string(kBusyError)));
  // A refused app is answered before any session state is touched, after an id was drawn.
  EXPECT_EQ(open(kBoard2, "local", "chart"), std::unexpected(std::string(kAnotherAppsSession)));
  // An unknown kind and, below, a join with an empty address are refused with different texts, so
  // a page can tell the two apart.
  EXPECT_EQ(open(kBoard2, "stream"), std::unexpected(std::string(kBadKindError)));
  EXPECT_EQ(open(kBoard2, "join"), std::unexpected(std::string(kNotALiveAddress)));
  // None of the three refusals may leave a session entry behind, or the open below would find the
  // window taken.
  EXPECT_FALSE(registry_.sessions.contains(std::string(kBoard2)));
  // The first open drew 1, and the refused ones drew 2 (busy), 3 (chart), 4 (stream) and 5 (join),
  // so this one gets 6. An empty app name passes the app check.
  EXPECT_EQ(open(kBoard2, "local", ""), 6u);
}

// The app quits just after a window closed, while its ended session still serves its last
// messages: the registry's end stops every server it started and waits for their threads, so none
// outlives the app.
TEST_F(PageSessionsTest, TheRegistrysEndStopsItsServersAndWaitsForThem) {
  // A registry of its own, because the test must destroy it before the end of the body; the
  // fixture's registry lives until after TearDown.
  auto registry = std::make_unique<LiveRegistry>("/site", true);
  registry->bind_address = boost::asio::ip::address_v4::loopback();
  for (const auto label : {kBoard1, kBoard2}) {
    const auto id =
        open_connection(*registry, label, OpenArgs{"local", "", "board", {}}, runtime_.executor());
    ASSERT_TRUE(id.has_value()) << id.error();
  }
  // One session has ended and the other is still live, so the destructor meets both kinds. Both
  // threads still count, as the ended server has not yet been stopped.
  cleanup_window_live(*registry, std::string(kBoard1));
  EXPECT_EQ(live_threads(), 2u);
  // The count below is read directly and not through wait_until, so the destructor must have seen
  // the threads finish before it returns.
  registry.reset();
  EXPECT_EQ(live_threads(), 0u);
}

// Races two opens of the same window from separate threads. Ten rounds give the threads several
// chances to interleave differently; whichever wins, the outcome must have the same shape.
TEST_F(PageSessionsTest, TwoLocalOpensAtOnceGiveOneOwnerAndOneBusy) {
  for (int round = 0; round < 10; ++round) {
    auto first = std::async(std::launch::async, [&] { return open(kBoard1); });
    auto second = std::async(std::launch::async, [&] { return open(kBoard1); });
    const auto a = first.get();
    const auto b = second.get();
    // Exactly one of the two may succeed: the values are equal when both win or both lose.
    ASSERT_NE(a.has_value(), b.has_value()) << "round " << round;
    // Picks the loser, which is b when a succeeded and a itself otherwise.
    EXPECT_EQ(a ? b : a, std::unexpected(std::string(kBusyError)));
    const ConnectionId owner = a ? *a : *b;
    // The recorded owner must be the connection that was told it succeeded, not merely one of the
    // two ids that were drawn.
    EXPECT_EQ(registry_.sessions.at(std::string(kBoard1)).owner, owner);
    // Frees the window for the next round. The ended servers linger for their delay, so several
    // may overlap by the last round, and TearDown waits for them.
    close_page_connection(registry_, kBoard1, owner);
  }
}

// Separates two moments: the window loses its session as soon as the owner closes, while the
// server behind it keeps its port and thread for a while. A new session can therefore start beside
// the old one.
TEST_F(PageSessionsTest, ClosingTheOwnerEndsTheSessionAtOnceWhileTheOldPortServesThreeSeconds) {
  const auto first = open(kBoard1);
  ASSERT_TRUE(first.has_value());
  // Read before the close, because the window's info is blank afterwards.
  const std::uint16_t old_port = window_session_info(registry_, std::string(kBoard1)).port;

  close_page_connection(registry_, kBoard1, *first);
  EXPECT_EQ(window_session_info(registry_, std::string(kBoard1)), SessionInfo{});
  EXPECT_EQ(session_info_json({}), R"({"running":false,"port":0,"addrs":[],"app":""})");
  EXPECT_EQ(export_state_of(kBoard1), std::unexpected(std::string(kNoSessionError)));
  // The Opened event was never polled, yet the answer holds one record only: after the close the
  // connection's pending events are no longer handed out.
  EXPECT_EQ(records(recv(kBoard1, *first)).size(), 1u);  // the "gone" record
  EXPECT_EQ(recv(kBoard1, *first), gone_answer());
  EXPECT_TRUE(port_answers(old_port));
  // The one thread left is the old server's, still inside its delay.
  EXPECT_EQ(live_threads(), 1u);

  const auto second = open(kBoard1);
  ASSERT_TRUE(second.has_value()) << second.error();
  const std::uint16_t new_port = window_session_info(registry_, std::string(kBoard1)).port;
  // The old server still holds its port, so the new one cannot be given the same number.
  EXPECT_NE(new_port, old_port);
  EXPECT_EQ(live_threads(), 2u);
  // The old server gets its Stop after the delay; its port closes with it.
  EXPECT_TRUE(wait_until([] { return live_threads() == 1; }));
  EXPECT_FALSE(port_answers(old_port));
}

// A connection id alone gives no access: the label that opened it must match too. The other window
// gets the same answers as for an id that does not exist, so it cannot learn that the connection
// is there.
TEST_F(PageSessionsTest, AnotherWindowCanNeitherSendNorReceiveNorClose) {
  const auto id = open(kBoard1);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(send_batch(registry_, kBoard2, std::to_string(*id), host_hello_batch()),
            std::unexpected(std::string(kNoSuchConnection)));
  EXPECT_EQ(recv(kBoard2, *id), gone_answer());
  close_page_connection(registry_, kBoard2, *id);
  // The close from the other window must be ignored without an error, and the entry must still be
  // there.
  EXPECT_TRUE(registry_.connections.contains(*id));

  // The header and body checks come first, whoever asks.
  EXPECT_EQ(send_batch(registry_, kBoard1, "-1", Bytes{}),
            std::unexpected(std::string(kMissingIdError)));
  // An absent body differs from an empty one: nullopt means that the command carried no bytes at
  // all.
  EXPECT_EQ(send_batch(registry_, kBoard1, std::to_string(*id), std::nullopt),
            std::unexpected(std::string(commands::kExpectedBytes)));
  // "+1" is a valid id header, so the check moves on to the body, which claims nine bytes and
  // holds none.
  EXPECT_EQ(send_batch(registry_, kBoard1, "+" + std::to_string(*id), Bytes{0, 0, 0, 9}),
            std::unexpected(std::string(kTruncatedBatchError)));
}

// Covers a server that ends by itself while a poll is waiting: the poll must be released with an
// ordinary "closed" record and not hang.
TEST_F(PageSessionsTest, APollOnAStoppedServersConnectionAnswersClosed) {
  const auto id = open(kBoard1);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(records(recv(kBoard1, *id)), (std::vector<std::string>{"0:0"}));
  // The Opened record was taken out above, so this poll finds an empty queue and has to wait.
  // Otherwise it could answer at once with that record.
  auto waiting = runtime_.start(receive(registry_, std::string(kBoard1), *id));
  // The command goes to the server directly, not through close_page_connection, so the poll is
  // ended by the server's stop and not by the test closing the connection.
  registry_.sessions.at(std::string(kBoard1)).server->commands.send(net::command::Stop{});
  const auto got = parse_records(waiting.get());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::string(got[0].payload.begin(), got[0].payload.end()),
            close_record_json(kReasonClosed, 0));
}

// Browse events handed out in order, then the end of the stream.
struct FakeEvents final : net::BrowseEvents {
  explicit FakeEvents(std::vector<net::ResolvedService> services) : services(std::move(services)) {}
  // Ignores the deadline and never waits. Running out of services looks to the caller like the end
  // of the browse.
  std::optional<net::ResolvedService> next(std::chrono::steady_clock::time_point) override {
    if (at == services.size()) return std::nullopt;
    return services[at++];
  }
  std::vector<net::ResolvedService> services;
  std::size_t at = 0;
};

// Stands in for the mDNS daemon and notes each call for the test to compare. Its vectors have no
// lock, so a test whose withdrawals run on the announcer must call settle before it reads them.
struct FakeDaemon final : net::MdnsDaemon {
  std::expected<void, std::string> register_service(const net::ServiceDescription& s) override {
    registered.push_back(s);
    return {};
  }
  void unregister(std::string_view name) override { withdrawn.emplace_back(name); }
  std::expected<std::unique_ptr<net::BrowseEvents>, std::string> browse() override {
    if (!browsing) return std::unexpected(std::string("not browsing"));
    return std::make_unique<FakeEvents>(*browsing);
  }
  bool failed() const override { return false; }
  std::vector<net::ServiceDescription> registered;
  std::vector<std::string> withdrawn;
  // Unset makes browse fail; an empty vector makes it succeed and end at once without a result.
  std::optional<std::vector<net::ResolvedService>> browsing;
};

// Waits for the withdrawals already handed to the announcer.
void settle(LiveRegistry& registry) {
  // Queues an empty task behind the withdrawals and blocks until it completes, which relies on the
  // announcer running its tasks in order. Calling this from an announcer task would wait for
  // itself.
  boost::asio::post(registry.announcer, boost::asio::use_future).get();
}

// The factory hands out the same object that the test keeps, so the test sees the registry's
// calls. Installing it does not start the daemon; that happens when something first asks for it.
std::shared_ptr<FakeDaemon> use_fake_daemon(LiveRegistry& registry) {
  auto daemon = std::make_shared<FakeDaemon>();
  registry.mdns.set_factory(
      [daemon]() -> std::expected<std::shared_ptr<net::MdnsDaemon>, std::string> {
        return daemon;
      });
  return daemon;
}

TEST_F(PageSessionsTest, ADestroyedWindowClosesEveryConnectionAndEndsItsSessionOnce) {
  // Counts the join sinks still alive, which shows whether closing the window really released the
  // join.
  auto joins_open = std::make_shared<int>(0);
  std::vector<Bytes> joined_frames;
  registry_.start_join = [&](const std::string&,
                             net::EventSink) -> std::expected<JoinSink, std::string> {
    // This pointer owns nothing; its deleter only counts down. The sink's closure holds it, so the
    // count falls when the last copy of the sink is destroyed. The deleter's own copy of
    // joins_open keeps the integer alive until then.
    auto alive = std::shared_ptr<int>(joins_open.get(), [joins_open](int*) { --*joins_open; });
    ++*joins_open;
    return JoinSink{
        [alive, &joined_frames](Bytes frame) { joined_frames.push_back(std::move(frame)); }};
  };
  auto daemon = use_fake_daemon(registry_);
  // The advertised name is planted by hand further down, so no advertise call starts the daemon;
  // it must be running for the withdrawal to reach it.
  ASSERT_TRUE(registry_.mdns.get_or_start());

  const auto local = open(kBoard1);
  const auto join = open(kBoard1, "join");
  const auto other = open(kBoard2);
  ASSERT_TRUE(local && join && other);
  EXPECT_EQ(*joins_open, 1);
  // The batch holds one frame of length 1 with the byte 7. The sink receives {7}, without the
  // length prefix.
  ASSERT_TRUE(send_batch(registry_, kBoard1, std::to_string(*join), Bytes{0, 0, 0, 1, 7}));
  EXPECT_EQ(joined_frames, (std::vector<Bytes>{{7}}));
  registry_.sessions.at(std::string(kBoard1)).advertised = {"ABCD._qmorvane._tcp.local."};

  cleanup_window_live(registry_, std::string(kBoard1));
  // The withdrawal is made on the announcer and not inside the cleanup, so it may still be under
  // way when the cleanup returns.
  settle(registry_);
  EXPECT_EQ(*joins_open, 0);
  EXPECT_FALSE(registry_.connections.contains(*local));
  EXPECT_FALSE(registry_.connections.contains(*join));
  EXPECT_TRUE(registry_.connections.contains(*other));
  EXPECT_FALSE(registry_.sessions.contains(std::string(kBoard1)));
  EXPECT_EQ(daemon->withdrawn, (std::vector<std::string>{"ABCD._qmorvane._tcp.local."}));
  // The other window's session is untouched, and its server is the one thread that remains once
  // the closed window's server has stopped.
  EXPECT_TRUE(registry_.sessions.contains(std::string(kBoard2)));
  EXPECT_TRUE(wait_until([] { return live_threads() == 1; }));
}

// Moves a session by value: export from one window, start in another, export again and compare.
// The first session keeps running throughout, so the two servers exist side by side.
TEST_F(PageSessionsTest, AnExportedStateStartsTheSameSessionInAnotherWindow) {
  const auto id = open(kBoard1);
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(send_batch(registry_, kBoard1, std::to_string(*id), host_hello_batch()));
  // The welcome proves that the server has handled the hello, so the export is taken after it and
  // not at some point during it.
  ASSERT_TRUE(recv_kind(kBoard1, *id, kKindWelcome));
  const auto exported = export_state_of(kBoard1);
  ASSERT_TRUE(exported.has_value()) << exported.error();
  EXPECT_TRUE(msgpack::decode(*exported).has_value());

  const auto started = start_session_from(registry_, kBoard2, *exported);
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_TRUE(started->running);
  EXPECT_EQ(started->app, "board");
  EXPECT_NE(started->port, window_session_info(registry_, std::string(kBoard1)).port);
  // A window that already has a session refuses a second start, even from the same state and even
  // while the session has no owner.
  EXPECT_EQ(start_session_from(registry_, kBoard2, *exported),
            std::unexpected(std::string(kBusyError)));

  // The started session has no owner: the window's first local open takes it.
  const auto owner = open(kBoard2);
  ASSERT_TRUE(owner.has_value()) << owner.error();
  // The open takes over the started session instead of answering busy, which is what happens once
  // a session has an owner.
  EXPECT_EQ(registry_.sessions.at(std::string(kBoard2)).owner, *owner);
  const auto again = export_state_of(kBoard2);
  ASSERT_TRUE(again.has_value());
  const auto before = msgpack::decode(*exported), after = msgpack::decode(*again);
  ASSERT_TRUE(before && after);
  // The four fields must be present in both exports. Only "seq" and "log" are compared by value
  // below, so a difference in "clients" does not fail the test.
  for (const char* field : {"app", "seq", "log", "clients"}) {
    const Value* a = before->get(field);
    const Value* b = after->get(field);
    ASSERT_TRUE(a && b) << field;
  }
  EXPECT_EQ(*before->get("seq"), *after->get("seq"));
  EXPECT_EQ(*before->get("log"), *after->get("log"));
}

// Encodes the entries as a MessagePack map in the given order. A repeated key is added again and
// not merged, which the state label test needs for its case with two "app" entries.
Bytes state_bytes(std::initializer_list<std::pair<std::string_view, Value>> entries) {
  BodyBuilder b;
  for (const auto& [k, v] : entries) b.add(k, v);
  return msgpack::encode(b.done());
}

struct StartCase {
  const char* what;
  std::optional<Bytes> body;
  std::string error;
};

TEST_F(PageSessionsTest, StartFromRefusesWhatIsNotThisWindowsState) {
  // The order of the checks shows in the errors. 0xc1 is a byte MessagePack never uses, and 0x92
  // announces two elements but only one follows, so both fail to decode. 0x05 decodes to the
  // integer 5, which has no app, so it fails the later app check instead.
  const StartCase cases[] = {
      {"no bytes", std::nullopt, std::string(commands::kExpectedBytes)},
      {"no MessagePack", Bytes{0xc1}, std::string(kNotASessionState)},
      {"truncated", Bytes{0x92, 0x01}, std::string(kNotASessionState)},
      {"an integer", Bytes{0x05}, std::string(kAnotherAppsSession)},
      {"another app", state_bytes({{"app", Value("chart")}}), std::string(kAnotherAppsSession)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(start_session_from(registry_, kBoard1, c.body), std::unexpected(c.error)) << c.what;
  // The right app but no state: the import's own refusal, after "error: ".
  const auto refused =
      start_session_from(registry_, kBoard1, state_bytes({{"app", Value("board")}}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with(kErrorPrefix)) << refused.error();
  // The refusal must carry a reason after the prefix, not the prefix alone.
  EXPECT_GT(refused.error().size(), kErrorPrefix.size());
  EXPECT_FALSE(window_session_info(registry_, std::string(kBoard1)).running);
  // The refused import's thread has answered and ends by itself.
  EXPECT_TRUE(wait_until([] { return live_threads() == 0; }));
}

struct LabelCase {
  Bytes state;
  std::string app;
  std::uint32_t schema;
};

// A missing or unusable schema counts as 1: absent, -4 and the text "2" all give it. 0x100000007
// gives 7, because only the low 32 bits are kept. If the first "app" is not text the name stays
// empty, even when a later "app" is. A state that is not a map gets both defaults.
TEST(StateLabel, ReadsTheFirstAppTextAndASchemaThatIsANonNegativeInteger) {
  const LabelCase cases[] = {
      {state_bytes({{"app", Value("board")}, {"schema", Value(3)}}), "board", 3},
      {state_bytes({{"app", Value("board")}}), "board", 1},
      {state_bytes({{"schema", Value(-4)}}), "", 1},
      {state_bytes({{"schema", Value("2")}}), "", 1},
      {state_bytes({{"schema", Value(std::uint64_t{0x100000007})}}), "", 7},
      {state_bytes({{"app", Value(1)}, {"app", Value("late")}}), "", 1},
      {Bytes{0x05}, "", 1},
  };
  for (const auto& c : cases) {
    const auto label = state_label(*msgpack::decode(c.state));
    EXPECT_EQ(label.app, c.app);
    EXPECT_EQ(label.schema, c.schema);
  }
}

// An open or a start-from that reaches the pool after its window closed gets no session: nothing
// would ever stop its server.
TEST_F(PageSessionsTest, AWindowThatHasClosedGetsNoSession) {
  ASSERT_TRUE(open(kBoard1).has_value());
  const auto exported = export_state_of(kBoard1);
  ASSERT_TRUE(exported.has_value());
  // A cleanup also marks a window that never had a session, as kBoard2 here. This differs from
  // closing the owner's connection, after which the same window can be opened again.
  for (const auto label : {kBoard1, kBoard2}) cleanup_window_live(registry_, std::string(label));

  EXPECT_EQ(open(kBoard1), std::unexpected(std::string(kWindowClosed)));
  EXPECT_EQ(start_session_from(registry_, kBoard2, *exported),
            std::unexpected(std::string(kWindowClosed)));
  for (const auto label : {kBoard1, kBoard2})
    EXPECT_FALSE(window_session_info(registry_, std::string(label)).running) << label;
  // The refused open must not leave a connection entry behind either, since no window would be
  // left to close it.
  EXPECT_TRUE(registry_.connections.empty());
  // Only the closed window's old server was running, and it stops after its delay.
  EXPECT_TRUE(wait_until([] { return live_threads() == 0; }));
}

TEST_F(PageSessionsTest, TwoStartsOfOneWindowAtOnceLeaveOneServer) {
  const auto id = open(kBoard1);
  ASSERT_TRUE(id.has_value());
  const auto exported = export_state_of(kBoard1);
  ASSERT_TRUE(exported.has_value());
  // The source window is closed first, so its server drops out of the thread count after its
  // delay. The winner's server is then the only one that can remain.
  cleanup_window_live(registry_, std::string(kBoard1));

  auto first = std::async(std::launch::async,
                          [&] { return start_session_from(registry_, kBoard2, *exported); });
  auto second = std::async(std::launch::async,
                           [&] { return start_session_from(registry_, kBoard2, *exported); });
  auto a = first.get();
  auto b = second.get();
  // Both calls may get as far as starting a server, but only one may place it in the window.
  EXPECT_NE(a.has_value(), b.has_value());
  const auto& loser = a ? b : a;
  EXPECT_EQ(loser, std::unexpected(std::string(kBusyError)));
  // The loser's server is stopped at once, the window keeps one; kBoard1's old one stops later.
  EXPECT_TRUE(wait_until([] { return live_threads() == 1; }));
  EXPECT_TRUE(window_session_info(registry_, std::string(kBoard2)).running);
}

// Names the ad by tag and leaves the room unset. With an empty app the advertise call does not
// compare the app with the session's.
AdArgs tag_args(std::string tag, std::string app = "") {
  return AdArgs{std::move(tag), std::nullopt, std::move(app), std::nullopt};
}

TEST_F(PageSessionsTest, AdvertisingChecksTheSessionAndKeepsOneEntryPerName) {
  auto daemon = use_fake_daemon(registry_);
  // Fixed addresses make the result independent of the machine's network.
  registry_.lan_addresses = [] { return std::vector<std::string>{"192.168.1.20", "10.0.0.5"}; };
  const std::string key(kBoard1);
  EXPECT_EQ(advertise(registry_, key, tag_args("AB")),
            std::unexpected(std::string(kNoSessionInWindow)));
  ASSERT_TRUE(open(kBoard1));

  struct Case {
    AdArgs args;
    std::string error;  // empty: accepted
  };
  // A room ending in O is refused, while ABCDEFGH is accepted elsewhere in these tests. The last
  // two cases are both accepted: "ab" becomes "AB", so they announce the same name twice and the
  // session keeps one entry.
  const Case cases[] = {
      {tag_args("ABC"), "bad tag"},
      {AdArgs{"AB", "ABCDEFGO", "", std::nullopt}, "bad room"},
      {tag_args("AB", "paint"), "not_allowed: another app"},
      {tag_args("ab", "board"), ""},
      {tag_args("AB"), ""},
  };
  for (const Case& c : cases) {
    const auto done = advertise(registry_, key, c.args);
    EXPECT_EQ(done ? "" : done.error(), c.error);
  }
  ASSERT_EQ(daemon->registered.size(), 2u);  // announced twice, recorded once
  EXPECT_EQ(registry_.sessions.at(key).advertised,
            (std::vector<std::string>{"AB._qmorvane._tcp.local."}));
  // This is the call made with the tag "ab", so the instance also shows the change to upper case.
  const net::ServiceDescription& announced = daemon->registered[0];
  EXPECT_EQ(announced.instance, "AB");
  EXPECT_EQ(announced.port, window_session_info(registry_, key).port);
  EXPECT_EQ(announced.addresses, (std::vector<std::string>{"192.168.1.20", "10.0.0.5"}));
  EXPECT_EQ(announced.txt, (std::vector<std::pair<std::string, std::string>>{{"app", "board"}}));
  // The prefix takes 9 of the 24 characters, which leaves 15 that vary. The check further down
  // shows that two announcements of one name get different host names.
  EXPECT_TRUE(announced.host_name.starts_with("qmorvane-") && announced.host_name.size() == 24)
      << announced.host_name;
  EXPECT_NE(announced.host_name, daemon->registered[1].host_name);

  // Never announced: nothing reaches the daemon. Lower case withdraws the upper-case name once.
  EXPECT_TRUE(unadvertise(registry_, key, tag_args("CD")));
  EXPECT_TRUE(daemon->withdrawn.empty());
  EXPECT_TRUE(unadvertise(registry_, key, tag_args("ab")));
  // The entry is already gone, so this call succeeds without reaching the daemon a second time.
  EXPECT_TRUE(unadvertise(registry_, key, tag_args("AB")));
  EXPECT_EQ(daemon->withdrawn, (std::vector<std::string>{"AB._qmorvane._tcp.local."}));

  // With no address to announce, a valid tag in a window with a live session is still refused.
  registry_.lan_addresses = [] { return std::vector<std::string>{}; };
  EXPECT_EQ(advertise(registry_, key, tag_args("AB")),
            std::unexpected(std::string("offline: no network address")));
}

// Both windows announce the same name, since "cd" becomes "CD". The name then belongs to the
// second window, and neither an unadvertise nor a cleanup of the first may withdraw it from under
// its new holder.
TEST_F(PageSessionsTest, AWindowWithdrawsOnlyTheNamesItAnnouncedLast) {
  auto daemon = use_fake_daemon(registry_);
  registry_.lan_addresses = [] { return std::vector<std::string>{"10.0.0.5"}; };
  ASSERT_TRUE(open(kBoard1) && open(kBoard2));
  ASSERT_TRUE(advertise(registry_, std::string(kBoard1), tag_args("CD")));
  ASSERT_TRUE(advertise(registry_, std::string(kBoard2), tag_args("cd")));  // replaces the first

  EXPECT_TRUE(unadvertise(registry_, std::string(kBoard1), tag_args("CD")));
  cleanup_window_live(registry_, std::string(kBoard1));
  settle(registry_);
  EXPECT_TRUE(daemon->withdrawn.empty());
  cleanup_window_live(registry_, std::string(kBoard2));
  settle(registry_);
  EXPECT_EQ(daemon->withdrawn, (std::vector<std::string>{"CD._qmorvane._tcp.local."}));
}

// A daemon that takes its time to register and notes the thread of each withdrawal.
struct SlowDaemon final : net::MdnsDaemon {
  std::expected<void, std::string> register_service(const net::ServiceDescription&) override {
    // Tells the test that the registration has begun, then blocks until the test releases it. A
    // promise can be set only once, so one instance can take a single registration.
    entered.set_value();
    release.wait();
    return {};
  }
  void unregister(std::string_view name) override {
    const std::lock_guard lock(mutex);
    withdrawn.emplace_back(name, std::this_thread::get_id());
  }
  std::expected<std::unique_ptr<net::BrowseEvents>, std::string> browse() override {
    return std::unexpected(std::string("not browsing"));
  }
  bool failed() const override { return false; }
  std::promise<void> entered;
  std::shared_future<void> release;
  // Guards the withdrawals, which arrive on another thread while the test polls for them.
  std::mutex mutex;
  std::vector<std::pair<std::string, std::thread::id>> withdrawn;
};

// Ending a session runs on the event loop: it neither waits for an announcement that the daemon
// is still answering, nor calls the daemon itself.
TEST_F(PageSessionsTest, EndingASessionNeverWaitsForTheDaemon) {
  auto daemon = std::make_shared<SlowDaemon>();
  std::promise<void> release;
  daemon->release = release.get_future().share();
  registry_.mdns.set_factory(
      [daemon]() -> std::expected<std::shared_ptr<net::MdnsDaemon>, std::string> {
        return daemon;
      });
  registry_.lan_addresses = [] { return std::vector<std::string>{"10.0.0.5"}; };
  ASSERT_TRUE(open(kBoard1) && open(kBoard2));
  ASSERT_TRUE(registry_.mdns.get_or_start());
  // Planted by hand, because a real advertise for this window would use up the daemon's single
  // registration.
  registry_.sessions.at(std::string(kBoard2)).advertised = {"GH._qmorvane._tcp.local."};

  auto announcing = std::async(std::launch::async, [&] {
    return advertise(registry_, std::string(kBoard1), tag_args("EF"));
  });
  // From here on the announcement is known to be stuck inside the daemon, so the cleanup below
  // really overlaps it.
  daemon->entered.get_future().wait();
  std::thread::id loop;
  // This thread plays the part of the event loop. Its id is kept so that it can be compared with
  // the thread of the withdrawal.
  auto ending = std::async(std::launch::async, [&] {
    loop = std::this_thread::get_id();
    cleanup_window_live(registry_, std::string(kBoard2));
  });
  const auto ended = ending.wait_for(std::chrono::seconds(2));
  // Released before any check on the result. If the cleanup did block, the futures from std::async
  // would wait in their destructors and the test would hang instead of failing.
  release.set_value();
  EXPECT_EQ(ended, std::future_status::ready);
  // Waits for the thread to finish, which makes its write to the id visible here.
  ending.get();
  EXPECT_TRUE(announcing.get());
  ASSERT_TRUE(wait_until([&] {
    const std::lock_guard lock(daemon->mutex);
    return !daemon->withdrawn.empty();
  }));
  const std::lock_guard lock(daemon->mutex);
  ASSERT_EQ(daemon->withdrawn.size(), 1u);
  EXPECT_EQ(daemon->withdrawn[0].first, "GH._qmorvane._tcp.local.");
  // The withdrawal must have been handed to another thread and not made by the one that ended the
  // session.
  EXPECT_NE(daemon->withdrawn[0].second, loop);
}

// A started session's first local open takes it over while an announcement is under way: the
// session is the same one, so the announcement stays and is withdrawn when the session ends.
TEST_F(PageSessionsTest, AnAnnouncementSurvivesTheFirstOpenOfAStartedSession) {
  auto daemon = use_fake_daemon(registry_);
  const auto id = open(kBoard1);
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(send_batch(registry_, kBoard1, std::to_string(*id), host_hello_batch()));
  ASSERT_TRUE(recv_kind(kBoard1, *id, kKindWelcome));
  const auto exported = export_state_of(kBoard1);
  ASSERT_TRUE(exported.has_value()) << exported.error();
  ASSERT_TRUE(start_session_from(registry_, kBoard2, *exported).has_value());

  std::optional<std::expected<ConnectionId, std::string>> opened;
  // Advertise asks for the addresses partway through, so opening from this hook puts the takeover
  // in the middle of an announcement without any timing. It runs on the advertising thread, so it
  // would hang if advertise held a lock here that the open needs. The guard keeps a repeated call
  // from opening twice.
  registry_.lan_addresses = [&] {
    if (!opened) opened = open(kBoard2);
    return std::vector<std::string>{"10.0.0.5"};
  };
  const std::string key(kBoard2);
  EXPECT_TRUE(advertise(registry_, key, tag_args("EF")));
  // Makes sure that the hook ran and the takeover succeeded; without this the checks below could
  // pass with no overlap at all.
  ASSERT_TRUE(opened && opened->has_value());
  EXPECT_TRUE(daemon->withdrawn.empty());
  EXPECT_EQ(registry_.sessions.at(key).advertised,
            (std::vector<std::string>{"EF._qmorvane._tcp.local."}));
  cleanup_window_live(registry_, key);
  settle(registry_);
  EXPECT_EQ(daemon->withdrawn, (std::vector<std::string>{"EF._qmorvane._tcp.local."}));
}

TEST_F(PageSessionsTest, BrowseAnswersTheFirstMatchingResolutionWithAUsableAddress) {
  auto daemon = use_fake_daemon(registry_);
  const AdArgs args{std::nullopt, "abcdefgh", "", 100};
  // The fake has no browse list yet, so the daemon's own error comes back behind an "mdns: "
  // prefix.
  EXPECT_EQ(browse(registry_, args), std::unexpected(std::string("mdns: not browsing")));

  // The lower-case room in the arguments and this upper-case one must lead to the same tag, or the
  // names below would not match.
  const auto tag = net::canonical_tag(std::nullopt, "ABCDEFGH");
  ASSERT_TRUE(tag);
  const std::string name = net::full_name_of_tag(*tag);
  auto address = [](const char* text) { return boost::asio::ip::make_address(text); };
  // The first entry has another name, and the second offers only a link-local address. The third
  // is the answer: its private address is put before the public one, and its missing app becomes
  // an empty text. The fourth matches as well but comes too late.
  daemon->browsing = std::vector<net::ResolvedService>{
      {"ZZ._qmorvane._tcp.local.", {address("10.9.9.9")}, 1, "other"},
      {name, {address("fe80::1")}, 2, "board"},  // link-local only: keep looking
      {name, {address("203.0.113.7"), address("10.0.0.5")}, 4242, std::nullopt},
      {name, {address("10.0.0.6")}, 3, "late"},
  };
  EXPECT_EQ(
      browse(registry_, args),
      R"([{"addr":"10.0.0.5","port":4242,"app":""},{"addr":"203.0.113.7","port":4242,"app":""}])");
  daemon->browsing = std::vector<net::ResolvedService>{};
  // Finding nothing is a success with an empty list, unlike the failed browse above.
  EXPECT_EQ(browse(registry_, args), "[]");
  EXPECT_EQ(browse(registry_, AdArgs{std::nullopt, "abcdefgo", "", 100}),
            std::unexpected(std::string("bad room")));
}

TEST_F(PageSessionsTest, TheRelayLinkChecksItsAddressAndTicketAndIsReplacedAndStopped) {
  // The relay address must be this base with ws in place of http and the host path behind it. The
  // refused cases change one part each: the path says join, or the scheme is wss.
  const std::string base = "http://127.0.0.1:9";
  const std::string url = "ws://127.0.0.1:9/live/relay/host/ABCDEFGH";
  const std::string key(kBoard1);
  struct Case {
    RelayArgs args;
    std::string error;
  };
  // Tickets may be 1 to 256 characters long: 0 and 257 are refused as tickets, while 256 passes
  // and fails only for want of a session. The session is therefore looked up after the address and
  // the ticket have been checked.
  const Case refused[] = {
      {{"ws://127.0.0.1:9/live/relay/join/ABCDEFGH", "t"}, "not_allowed: not the site's relay"},
      {{"wss://127.0.0.1:9/live/relay/host/ABCDEFGH", "t"}, "not_allowed: not the site's relay"},
      {{url, ""}, "error: bad ticket"},
      {{url, std::string(257, 't')}, "error: bad ticket"},
      {{url, std::string(256, 't')}, "error: no session in this window"},
  };
  for (const Case& c : refused)
    EXPECT_EQ(start_relay(registry_, key, c.args, base), std::unexpected(c.error)) << c.args.url;

  ASSERT_TRUE(open(kBoard1));
  ASSERT_TRUE(start_relay(registry_, key, {url, "t"}, base));
  ASSERT_TRUE(registry_.sessions.at(key).stop_relay);
  ASSERT_TRUE(start_relay(registry_, key, {url, "u"}, base));  // the first one is stopped
  ASSERT_TRUE(registry_.sessions.at(key).stop_relay);
  stop_relay(registry_, key);
  // Stopping clears the stored stop handle, and that is what lets the repeated call below do
  // nothing.
  EXPECT_FALSE(registry_.sessions.at(key).stop_relay);
  stop_relay(registry_, key);                   // nothing left to stop
  stop_relay(registry_, std::string(kBoard2));  // no session at all
}

}  // namespace
}  // namespace live::page
