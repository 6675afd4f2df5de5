// Site files through the scheme: whole and exact through a real web view, and the stream under them
// ending at the length announced whatever the file does while it is served.
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "platform/app.h"
#include "platform/stream/file_stream.h"
#include "platform/stream/view_flow.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A byte that differs along the file, so a block out of place or repeated shows.
std::uint8_t pattern_at(std::uint64_t i) {
  return static_cast<std::uint8_t>(i * 7 + (i >> 13));
}
constexpr const char* kPatternJs = "(i) => ((i * 7) + Math.floor(i / 8192)) & 255";

// Writes the pattern's bytes [from, to) at the file's end (a new file when `from` is 0).
void write_pattern(const fs::path& path, std::uint64_t to, std::uint64_t from = 0) {
  std::vector<char> bytes(to - from);
  for (std::uint64_t i = from; i < to; ++i) bytes[i - from] = static_cast<char>(pattern_at(i));
  std::ofstream(path, std::ios::binary | (from ? std::ios::app : std::ios::trunc))
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

platform::FileStreamStart opened(const fs::path& path) {
  platform::FileStreamStart start;
  start.fd = util::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  start.length = fs::file_size(path);
  platform::read_first_block(start);
  return start;
}

// Reads the stream to its end as the web view does, asynchronously in small asks, on this loop.
struct Drained {
  std::vector<std::uint8_t> bytes;
  bool failed = false;
};

Drained drain(GInputStream* stream, const std::function<void(std::uint64_t)>& after_each = {}) {
  struct Reader {
    GInputStream* stream;
    const std::function<void(std::uint64_t)>& after_each;
    Drained out;
    std::uint8_t buffer[8192];
    bool done = false;
    void next() {
      g_input_stream_read_async(
          stream, buffer, sizeof buffer, G_PRIORITY_DEFAULT, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* self = static_cast<Reader*>(data);
            const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, nullptr);
            if (n <= 0) {
              self->out.failed = n < 0;
              self->done = true;
              return;
            }
            self->out.bytes.insert(self->out.bytes.end(), self->buffer, self->buffer + n);
            if (self->after_each) self->after_each(self->out.bytes.size());
            self->next();
          },
          this);
    }
  } reader{stream, after_each, {}, {}, false};
  reader.next();
  uitest::wait_until([&] { return reader.done; }, std::chrono::seconds(60));
  return std::move(reader.out);
}

bool matches_pattern(const std::vector<std::uint8_t>& bytes) {
  for (std::uint64_t i = 0; i < bytes.size(); ++i)
    if (bytes[i] != pattern_at(i)) return false;
  return true;
}

// The stream serves the file it opened, at the length first announced: bytes the file gains are
// not read, a file replaced or removed still serves the one opened, and a file cut short fails the
// stream rather than end it early as if it were whole.
TEST(FileStream, EndsAtTheAnnouncedLengthWhateverTheFileDoes) {
  uitest::TempHome home;
  const std::uint64_t size = 3 * platform::kFileStreamBlock + 12345;
  enum class Change { kNone, kResize, kUnlink, kRenameOver };
  const struct {
    const char* name;
    std::uint64_t initial;
    Change change;
    std::uint64_t new_size;  // after kResize
    bool fails;
  } cases[] = {
      {"unchanged", size, Change::kNone, 0, false},
      {"empty", 0, Change::kNone, 0, false},
      {"smaller than a block", 5000, Change::kNone, 0, false},
      {"grows while served", size, Change::kResize, size * 2, false},
      {"unlinked while served", size, Change::kUnlink, 0, false},
      {"renamed over while served", size, Change::kRenameOver, 0, false},
      {"shrinks inside the first block", size, Change::kResize, 100, true},
      {"shrinks past the first block", size, Change::kResize, size / 2, true},
      {"shrinks to nothing", size, Change::kResize, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = home.root / "served.bin";
    write_pattern(path, c.initial);
    platform::FileStreamStart start = opened(path);
    const std::uint64_t announced = start.length;
    platform::GObjectPtr<GInputStream> stream = platform::file_stream_new(std::move(start));
    bool changed = false;
    Drained got = drain(stream.get(), [&](std::uint64_t) {
      if (std::exchange(changed, true)) return;
      switch (c.change) {
        case Change::kNone:
          break;
        case Change::kResize:
          if (c.new_size > c.initial)
            write_pattern(path, c.new_size, c.initial);
          else
            fs::resize_file(path, c.new_size);
          break;
        case Change::kUnlink:
          fs::remove(path);
          break;
        case Change::kRenameOver:
          std::ofstream(home.root / "other.bin") << "other";
          fs::rename(home.root / "other.bin", path);
          break;
      }
    });
    EXPECT_EQ(announced, c.initial);
    EXPECT_EQ(got.failed, c.fails);
    EXPECT_TRUE(matches_pattern(got.bytes));
    if (c.fails)
      EXPECT_LT(got.bytes.size(), announced);
    else
      EXPECT_EQ(got.bytes.size(), announced);
  }
}

// Streams that share a budget too small for all of them at once: each waits its turn for room and
// none fails, the bytes stay exact, and the blocks held together never pass the budget. A stream
// dropped while it waits for room leaves the budget as it found it.
TEST(FileStream, StreamsSharingABudgetWaitForRoomAndNeverPassIt) {
  uitest::TempHome home;
  const fs::path path = home.root / "served.bin";
  const std::uint64_t size = 4 * platform::kFileStreamBlock + 999;
  write_pattern(path, size);
  // Room for the first blocks of all and two more blocks: most streams wait most of the time.
  constexpr int kStreams = 6;
  const std::uint64_t capacity =
      kStreams * platform::kFileStreamFirstBlock + 2 * platform::kFileStreamBlock;
  auto room = std::make_shared<platform::StreamRoom>(capacity);
  const auto& budget = room->budget;

  struct Reader {
    platform::GObjectPtr<GInputStream> stream;
    util::TransferBudget* budget;
    std::uint64_t capacity;
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[8192];
    bool done = false, failed = false, over_budget = false, saw_waiting = false;
    void next() {
      g_input_stream_read_async(
          stream.get(), buffer, sizeof buffer, G_PRIORITY_DEFAULT, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* self = static_cast<Reader*>(data);
            const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, nullptr);
            self->over_budget = self->over_budget || self->budget->in_flight() > self->capacity;
            self->saw_waiting = self->saw_waiting || self->budget->waiting() > 0;
            if (n <= 0) {
              self->failed = n < 0;
              self->done = true;
              return;
            }
            self->bytes.insert(self->bytes.end(), self->buffer, self->buffer + n);
            self->next();
          },
          this);
    }
  };
  const auto start = [&] {
    platform::FileStreamStart opened;
    opened.fd = util::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    opened.length = size;
    platform::read_first_block(opened, budget.get());
    return platform::file_stream_new(std::move(opened), nullptr, room);
  };

  std::vector<std::unique_ptr<Reader>> readers;
  for (int i = 0; i < kStreams; ++i) {
    readers.push_back(std::make_unique<Reader>(Reader{start(), budget.get(), capacity, {}, {}}));
    readers.back()->next();
  }
  // One more, dropped after its first read while its next block waits for room.
  {
    platform::GObjectPtr<GInputStream> dropped = start();
    std::uint8_t buffer[100];
    EXPECT_EQ(g_input_stream_read(dropped.get(), buffer, sizeof buffer, nullptr, nullptr), 100);
    g_input_stream_read_async(dropped.get(), buffer, sizeof buffer, G_PRIORITY_DEFAULT, nullptr,
                              nullptr, nullptr);
  }
  uitest::wait_until(
      [&] { return std::ranges::all_of(readers, [](const auto& r) { return r->done; }); },
      std::chrono::seconds(60));
  for (const auto& r : readers) {
    EXPECT_TRUE(r->done);
    EXPECT_FALSE(r->failed);
    EXPECT_FALSE(r->over_budget);
    EXPECT_EQ(r->bytes.size(), size);
    EXPECT_TRUE(matches_pattern(r->bytes));
  }
  EXPECT_TRUE(std::ranges::any_of(readers, [](const auto& r) { return r->saw_waiting; }))
      << "the budget never held a stream back";
  readers.clear();
  uitest::wait_until([&] { return budget->in_flight() == 0 && budget->waiting() == 0; },
                     std::chrono::seconds(10));
  EXPECT_EQ(budget->in_flight(), 0u);
}

// The bytes this process has read through read(2) and its kin so far.
std::uint64_t bytes_read_by_process() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

// A stream parked on a view that takes nothing gives back the room its blocks hold once another
// stream of its budget waits for room, and reads them again, exact, when the view takes more.
TEST(FileStream, AStreamParkedOnItsViewGivesBackItsRoom) {
  uitest::TempHome home;
  const fs::path path = home.root / "served.bin";
  const std::uint64_t size = 4 * platform::kFileStreamBlock + 999;
  write_pattern(path, size);
  // Room for the two blocks a stream holds at most: the parked one fills it without waiting for
  // room itself, so only the other stream's wait can make it give its blocks back.
  auto room = std::make_shared<platform::StreamRoom>(2 * platform::kFileStreamBlock);
  const auto& budget = room->budget;
  std::vector<std::function<void()>> pongs;
  auto flow = std::make_shared<platform::ViewFlow>([&](std::function<void()> pong) {
    pongs.push_back(std::move(pong));
    return true;
  });
  const auto start = [&](std::shared_ptr<platform::ViewFlow> to) {
    platform::FileStreamStart opened;
    opened.fd = util::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    opened.length = size;
    platform::read_first_block(opened, budget.get());
    return platform::file_stream_new(std::move(opened), std::move(to), room);
  };

  struct Reader {
    platform::GObjectPtr<GInputStream> stream;
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[8192];
    bool done = false, failed = false;
    void next() {
      g_input_stream_read_async(
          stream.get(), buffer, sizeof buffer, G_PRIORITY_DEFAULT, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* self = static_cast<Reader*>(data);
            const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, nullptr);
            if (n <= 0) {
              self->failed = n < 0;
              self->done = true;
              return;
            }
            self->bytes.insert(self->bytes.end(), self->buffer, self->buffer + n);
            self->next();
          },
          this);
    }
  };
  const std::uint64_t read_before = bytes_read_by_process();
  auto parked = std::make_unique<Reader>(Reader{start(flow), {}, {}});
  parked->next();
  ASSERT_TRUE(uitest::wait_until([&] { return !flow->open(); }));
  // Parked with both of its blocks in: the first block and two more have been read.
  ASSERT_TRUE(uitest::wait_until([&] {
    return bytes_read_by_process() - read_before >=
           platform::kFileStreamFirstBlock + 2 * platform::kFileStreamBlock;
  }));
  ASSERT_TRUE(uitest::loop_caught_up());
  ASSERT_EQ(budget->in_flight(), 2 * platform::kFileStreamBlock);

  Drained other = drain(start(nullptr).get());
  EXPECT_FALSE(other.failed);
  EXPECT_EQ(other.bytes.size(), size) << "the parked stream kept the room";
  EXPECT_TRUE(matches_pattern(other.bytes));

  EXPECT_TRUE(uitest::wait_until([&] {
    for (auto answered = std::exchange(pongs, {}); auto& pong : answered) pong();
    return parked->done;
  }));
  EXPECT_FALSE(parked->failed);
  EXPECT_EQ(parked->bytes.size(), size);
  EXPECT_TRUE(matches_pattern(parked->bytes));
  parked.reset();
  EXPECT_TRUE(uitest::wait_until([&] { return budget->in_flight() == 0; }));
}

// A copy of the fixture site under the test's home, for tests that add files to it.
fs::path writable_fixture_site(const uitest::TempHome& home) {
  const fs::path site = home.root / "site" / "app";
  fs::create_directories(site);
  fs::copy(uitest::fixture_site(), site, fs::copy_options::recursive);
  fs::copy_file(uitest::fixture_site().parent_path() / "shell.json",
                site.parent_path() / "shell.json");
  return site;
}

TEST(Scheme, ServesSiteFilesWholeAndExact) {
  uitest::TempHome home;
  const fs::path site = writable_fixture_site(home);
  const std::uint64_t big = 5 * platform::kFileStreamBlock + 777;
  write_pattern(site / "big.bin", big);
  write_pattern(site / "block.bin", platform::kFileStreamBlock);
  write_pattern(site / "tiny.bin", 3);
  write_pattern(site / "empty.bin", 0);

  uitest::run_shell(site, [&](platform::App& app) {
    WebKitWebView* view = uitest::loaded_hub(app);
    ASSERT_NE(view, nullptr);
    json got = uitest::call_js(view, std::string("const expected = ") + kPatternJs + R"(;
      const probe = async (path, init) => {
        const r = await fetch(path, init);
        const bytes = new Uint8Array(await r.arrayBuffer());
        let wrong = 0;
        for (let i = 0; i < bytes.length; i++) if (bytes[i] !== expected(i)) wrong++;
        return {status: r.status, length: bytes.length, wrong};
      };
      const all = await Promise.all(['/big.bin', '/big.bin', '/block.bin', '/tiny.bin'].map((p) => probe(p)));
      return {all, empty: await probe('/empty.bin'), head: await probe('/big.bin', {method: 'HEAD'})};)",
                               std::chrono::seconds(60));
    const auto answer = [](std::uint64_t length) {
      return json({{"status", 200}, {"length", length}, {"wrong", 0}});
    };
    EXPECT_EQ(got["all"], json::array({answer(big), answer(big), answer(platform::kFileStreamBlock),
                                       answer(3)}));
    EXPECT_EQ(got["empty"], answer(0));
    EXPECT_EQ(got["head"]["status"], 200);
    EXPECT_EQ(got["head"]["length"], 0);
  });
}

// Bytes of large fetches reach the page only about as fast as it takes them, so a call made while
// they stream is answered after a short queue, not behind everything the files hold.
TEST(Scheme, ACallIsNotQueuedBehindLargeFetches) {
  uitest::TempHome home;
  const fs::path site = writable_fixture_site(home);
  constexpr std::uint64_t kSize = 48 << 20;
  write_pattern(site / "large.bin", kSize);

  uitest::run_shell(site, [&](platform::App& app) {
    WebKitWebView* view = uitest::loaded_hub(app);
    ASSERT_NE(view, nullptr);
    json got = uitest::call_js(view, R"(
      let received = 0, started = 0;
      let allStarted;
      const begun = new Promise((r) => { allStarted = r; });
      const drain = async (i) => {
        const reader = (await fetch('/large.bin?' + i)).body.getReader();
        for (let first = true;; first = false) {
          const c = await reader.read();
          if (c.done) return;
          received += c.value.length;
          if (first && ++started === 4) allStarted();
        }
      };
      const all = Promise.all([0, 1, 2, 3].map(drain));
      await begun;
      await window.__qmInvoke('qm_info', {});
      const atAnswer = received;
      await all;
      return {atAnswer, total: received};)",
                               std::chrono::seconds(120));
    EXPECT_EQ(got["total"], 4 * kSize);
    // A few MiB at most are queued ahead of the answer; unpaced, a third of the files was.
    EXPECT_LT(got["atAnswer"].get<double>(), 0.1 * 4 * kSize) << got.dump();
  });
}

// A file of `size` bytes that takes no room on disk: its bytes read as zeros.
void write_sparse(const fs::path& path, std::uint64_t size) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).flush();
  fs::resize_file(path, size);
}

// How many of this process's descriptors have `path` open.
int descriptors_of(const fs::path& path) {
  int found = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
    std::error_code unreadable;
    if (fs::read_symlink(entry.path(), unreadable) == path) ++found;
  }
  return found;
}

// A file cut short while a page reads it must not reach the page as a whole answer: the body ends
// with an error, as one from a server that closed the connection early does.
TEST(Scheme, AFileCutWhileItStreamsEndsTheBodyWithAnError) {
  uitest::TempHome home;
  const fs::path site = writable_fixture_site(home);
  constexpr std::uint64_t kSize = 400 << 20;
  write_sparse(site / "cut.bin", kSize);

  uitest::run_shell(site, [&](platform::App& app) {
    WebKitWebView* view = uitest::loaded_hub(app);
    ASSERT_NE(view, nullptr);
    json started = uitest::call_js(view, R"(
      const r = await fetch('/cut.bin');
      window.cutReader = r.body.getReader();
      const first = await window.cutReader.read();
      return {status: r.status, length: first.value.length};)");
    ASSERT_EQ(started["status"], 200) << started.dump();
    fs::resize_file(site / "cut.bin", 10 << 20);
    json got = uitest::call_js(view, R"(
      let length = 0;
      try {
        for (;;) {
          const c = await window.cutReader.read();
          if (c.done) return {ended: 'normally', length};
          length += c.value.length;
        }
      } catch (e) {
        return {ended: 'with an error', length};
      })",
                               std::chrono::seconds(60));
    EXPECT_LT(got["length"].get<double>(), kSize) << "the file was cut only after it was served";
    EXPECT_EQ(got["ended"], "with an error") << got.dump();
  });
}

// Fetches dropped before their answers came open and read nothing more than what was under way
// when they were dropped: no stream goes on reading a file nobody will take.
TEST(Scheme, AFetchAbortedBeforeItsAnswerReadsNoMore) {
  uitest::TempHome home;
  const fs::path site = writable_fixture_site(home);
  constexpr std::uint64_t kSize = 200 << 20;
  constexpr int kFetches = 30;
  write_sparse(site / "dropped.bin", kSize);

  uitest::run_shell(site, [&](platform::App& app) {
    WebKitWebView* view = uitest::loaded_hub(app);
    ASSERT_NE(view, nullptr);
    const std::uint64_t before = bytes_read_by_process();
    json got = uitest::call_js(view, "const n = " + std::to_string(kFetches) + R"(;
      const aborted = [];
      for (let i = 0; i < n; i++) {
        const c = new AbortController();
        aborted.push(fetch('/dropped.bin?' + i, {signal: c.signal}).then(() => 'answered', (e) => e.name));
        c.abort();
      }
      const names = await Promise.all(aborted);
      // Asked after the others: once it is answered, each of them has been taken up.
      const after = await fetch('/index.html');
      await after.arrayBuffer();
      return names.filter((n) => n === 'AbortError').length;)",
                               std::chrono::seconds(60));
    EXPECT_EQ(got, kFetches);
    // Every stream let go of the file: at once when nothing reads it any more, at the file's end
    // when something does.
    EXPECT_TRUE(uitest::wait_until([&] { return descriptors_of(site / "dropped.bin") == 0; },
                                   std::chrono::seconds(60)));
    const std::uint64_t read = bytes_read_by_process() - before;
    // At most the blocks under way when the requests were dropped, beside what the process reads
    // otherwise (a shell run before in this process may still be winding down); the files whole
    // are 6 GB.
    EXPECT_LT(read, kFetches * 2 * platform::kFileStreamBlock + (128 << 20)) << read;
  });
}

// A page that starts many large fetches and then keeps its thread busy holds back its own view's
// loads, not another window's: the hub's small fetch is answered while that page is still busy.
TEST(Scheme, ABusyPageHoldsNoOtherWindowsLoads) {
  uitest::TempHome home;
  const fs::path site = writable_fixture_site(home);
  write_sparse(site / "large.bin", std::uint64_t{256} << 20);
  write_pattern(site / "small.bin", 6);
  write_pattern(site / "busy.txt", 1);
  util::UniqueFd looks(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  ASSERT_GE(::inotify_add_watch(looks.get(), (site / "busy.txt").c_str(), IN_OPEN), 0);

  uitest::run_shell(site, [&](platform::App& app) {
    WebKitWebView* hub = uitest::loaded_hub(app);
    ASSERT_NE(hub, nullptr);
    uitest::call_js(hub, "return await quillmarDesktop.windows.open({app: 'tovarine'});");
    WebKitWebView* page = uitest::loaded_window(app, "app-tovarine-1");
    ASSERT_NE(page, nullptr);
    // Each fetch reads on until all have a few blocks in; then the page says it is about to be
    // busy (a look at busy.txt that takes no bytes through the view's window) and stays on its
    // thread for a while, its fetches' bytes piling up meanwhile.
    bool page_free = false;
    webkit_web_view_call_async_javascript_function(
        page, R"(
      let going = 0, allGoing;
      const all = new Promise((r) => { allGoing = r; });
      const drain = async (i) => {
        const reader = (await fetch('/large.bin?' + i)).body.getReader();
        for (let got = 0; got < (2 << 20);) got += (await reader.read()).value.length;
        if (++going === 100) allGoing();
      };
      for (let i = 0; i < 100; i++) drain(i);
      await all;
      const look = new XMLHttpRequest();
      look.open('HEAD', '/busy.txt', false);
      look.send();
      const end = Date.now() + 20000;
      while (Date.now() < end) {}
      return 'free';)",
        -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject*, GAsyncResult*, gpointer free) { *static_cast<bool*>(free) = true; },
        &page_free);
    char events[4096];
    ASSERT_TRUE(uitest::wait_until([&] { return ::read(looks.get(), events, sizeof events) > 0; },
                                   std::chrono::seconds(120)))
        << "the page's fetches never got going";
    json got = uitest::call_js(hub, R"(
      const r = await fetch('/small.bin');
      return (await r.arrayBuffer()).byteLength;)",
                               std::chrono::seconds(60));
    EXPECT_EQ(got, 6);
    EXPECT_FALSE(page_free) << "the hub's fetch was answered only once the other page was free";
    uitest::wait_until([&] { return page_free; }, std::chrono::seconds(60));
  });
}

}  // namespace
