// Site files through the scheme: whole and exact through a real web view, and the stream under them
// ending at the length announced whatever the file does while it is served.
#include <fcntl.h>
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
#include "platform/file_stream.h"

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

TEST(FileStream, EndsAtTheAnnouncedLengthWhateverTheFileDoes) {
  uitest::TempHome home;
  const std::uint64_t size = 3 * platform::kFileStreamBlock + 12345;
  const struct {
    const char* name;
    std::int64_t change_after;  // bytes read before the file changes; -1: never
    std::int64_t new_size;      // its size then
    std::uint64_t expected;
  } cases[] = {
      {"unchanged", -1, 0, size},
      {"empty", -1, 0, 0},
      {"smaller than a block", -1, 0, 5000},
      {"grows while served", 10, static_cast<std::int64_t>(size * 2), size},
      {"shrinks inside the first block", 10, 100, 100},
      {"shrinks past the first block", 10, static_cast<std::int64_t>(size / 2), size / 2},
      {"shrinks to nothing", 10, 0, platform::kFileStreamFirstBlock},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = home.root / "served.bin";
    const std::uint64_t initial = std::string_view(c.name) == "empty"                  ? 0
                                  : std::string_view(c.name) == "smaller than a block" ? c.expected
                                                                                       : size;
    write_pattern(path, initial);
    platform::FileStreamStart start = opened(path);
    const std::uint64_t announced = start.length;
    platform::GObjectPtr<GInputStream> stream = platform::file_stream_new(std::move(start));
    bool changed = false;
    Drained got = drain(stream.get(), [&](std::uint64_t read) {
      if (changed || c.change_after < 0 || read < static_cast<std::uint64_t>(c.change_after))
        return;
      changed = true;
      if (c.new_size > static_cast<std::int64_t>(initial))
        write_pattern(path, static_cast<std::uint64_t>(c.new_size), initial);
      else
        fs::resize_file(path, static_cast<std::uint64_t>(c.new_size));
    });
    EXPECT_FALSE(got.failed);
    EXPECT_EQ(announced, initial);
    EXPECT_LE(got.bytes.size(), announced);
    if (c.change_after < 0 || c.new_size > static_cast<std::int64_t>(initial)) {
      EXPECT_EQ(got.bytes.size(), c.expected);
    } else {
      // Blocks read before the file shrank go out as they were read; the first was read when
      // the answer was made. None reads past where the file ends.
      EXPECT_GE(
          got.bytes.size(),
          std::max<std::uint64_t>(c.expected, std::min(initial, platform::kFileStreamFirstBlock)));
    }
    EXPECT_TRUE(matches_pattern(got.bytes));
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
  auto budget = util::TransferBudget::create(capacity);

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
    return platform::file_stream_new(std::move(opened), nullptr, budget);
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

}  // namespace
