// Hostile and unlucky use of the command channel: forged transfers, answers that would be lost,
// text that is not well formed, work still queued when the shell quits.
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include "harness.h"
#include "platform/app.h"
#include "platform/channel_format.h"
#include "platform/main_thread.h"
#include "platform/runtime.h"
#include "util/memfd.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A folder "work" in the test's home, granted to pages.
fs::path granted_work_folder(const uitest::TempHome& home) {
  const fs::path folder = home.root / "work";
  fs::create_directories(folder);
  fs::create_directories(home.data() / "com.quillmar.orvane");
  // The temporary stream is flushed and closed at the end of this statement, so grants.json is
  // complete on disk when the function returns. For a home at /tmp/h it holds
  // {"dirs":["/tmp/h/work"],"files":[]}. The tests call this before run_shell, so the grant exists
  // when the shell starts.
  std::ofstream(home.data() / "com.quillmar.orvane" / "grants.json")
      << json({{"files", json::array()}, {"dirs", {folder.string()}}}).dump();
  return folder;
}

// Reads the bytes unchanged. A file that is missing or cannot be opened gives an empty string, so
// a comparison with "kept" also fails when the file has vanished.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A call as a compromised web process could send it: raw bytes, `inline_bytes` in the message
// and, when `fd` is given, a descriptor, whatever `declared` says; `forged_index`, when given, is
// the descriptor index the call names whatever the list holds.
void send_forged_write(WebKitWebView* view, const std::string& target,
                       const std::string& inline_bytes, int fd, std::uint64_t declared,
                       std::optional<gint32> forged_index = std::nullopt) {
  GVariantBuilder headers;
  g_variant_builder_init(&headers, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&headers, "{ss}", "x-qm-path", target.c_str());
  // The list takes a duplicate of the descriptor, so the caller still owns and closes its own. The
  // first one appended gets index 0; without a descriptor the list stays empty and the index is
  // -1.
  GUnixFDList* fds = g_unix_fd_list_new();
  gint32 index = fd >= 0 ? g_unix_fd_list_append(fds, fd, nullptr) : -1;
  if (forged_index) index = *forged_index;
  // The bytes are copied into the variant, whose floating reference is then taken over by the
  // "@ay" in the format below.
  GVariant* bytes =
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, inline_bytes.data(), inline_bytes.size(), 1);
  // The arguments are variadic, so each must have exactly the width its format letter reads: "h"
  // takes a gint32 and "t" a guint64, hence the braced types. The first "ht" pair carries the
  // index and the declared size, which nothing here compares with the real one; the second pair
  // stays at -1 and 0.
  GVariant* params =
      g_variant_new("(sbs@ayht@a{ss}ht)", "qm_write_file", TRUE, "null", bytes, index,
                    guint64{declared}, g_variant_builder_end(&headers), gint32{-1}, guint64{0});
  WebKitUserMessage* message = webkit_user_message_new_with_fd_list("qm-invoke", params, fds);
  // A new user message has a floating reference. Taking it over here keeps the message alive
  // through the emission, and the unref below then releases it.
  g_object_ref_sink(message);
  gboolean handled = FALSE;
  // Emitting the signal by hand skips the page's own script, so none of its checks apply.
  // Connected handlers run before this returns, but work they queue may still be pending, which is
  // why the callers make another call or wait for the shell to end. The value of handled is not
  // looked at.
  g_signal_emit_by_name(view, "user-message-received", message, &handled);
  g_object_unref(message);
  g_object_unref(fds);
}

// Both targets lie in the granted folder and hold "kept" beforehand, so a missing grant cannot
// explain a refusal, and a truncated, emptied or rewritten file shows up in the comparison at the
// end.
TEST(Transfers, ForgedSizesNeverReachAFile) {
  uitest::TempHome home;
  const fs::path granted = granted_work_folder(home);
  std::ofstream(granted / "short.txt") << "kept";
  std::ofstream(granted / "sparse.txt") << "kept";

  uitest::run_shell(uitest::fixture_site("plain"), [&](platform::App& app) {
    WebKitWebView* hub = uitest::loaded_hub(app);
    // A failed ASSERT returns from this lambda only. The shell then quits as usual, and the checks
    // after run_shell still run.
    ASSERT_NE(hub, nullptr);
    // Three bytes inline where five were announced.
    send_forged_write(hub, (granted / "short.txt").string(), "abc", -1, 5);
    // A sealed memfd that announces a tebibyte and holds none.
    util::UniqueFd sparse(::memfd_create("forged", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    // The file only gets a length of 1 << 40 bytes, with no pages behind it, so the test needs no
    // such memory. off_t{1} makes the shift happen in 64 bits; a plain int would overflow.
    ASSERT_EQ(::ftruncate(sparse.get(), off_t{1} << 40), 0);
    // The seals must come after ftruncate, because F_SEAL_GROW would make the resize fail.
    ASSERT_EQ(::fcntl(sparse.get(), F_ADD_SEALS,
                      F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL),
              0);
    // Announced size and real size agree and the seals are in place, so what is left to refuse is
    // the size itself.
    send_forged_write(hub, (granted / "sparse.txt").string(), "", sparse.get(),
                      std::uint64_t{1} << 40);
    // A later honest call is answered after both, so the forged ones had their chance.
    json after = uitest::call_js(hub, "const dir = " + json(granted.string()).dump() + R"(;
      await window.quillmarDesktop.writeFile(dir + '/after.txt', new Uint8Array([1]));
      return (await window.quillmarDesktop.readFile(dir + '/after.txt')).length;)");
    EXPECT_EQ(after, 1);
  });
  // The shell ends only once the blocking jobs queued before have run: a forged write let through
  // would have reached its file by now.
  EXPECT_EQ(read_text(granted / "short.txt"), "kept");
  EXPECT_EQ(read_text(granted / "sparse.txt"), "kept");
}

// Counts the criticals GLib reports while it lives (fatal under G_DEBUG=fatal-criticals).
class CriticalCounter {
 public:
  // The fatal flag belongs in the mask because GLib picks a handler only if its mask covers all of
  // a message's level bits, and a critical made fatal carries that flag too. The address of count_
  // is the handler's user data, so the object must stay where it is until the destructor removes
  // the handler.
  CriticalCounter()
      : id_(g_log_set_handler("GLib-GIO", GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL),
                              count, &count_)) {}
  ~CriticalCounter() { g_log_remove_handler("GLib-GIO", id_); }
  // A copy would remove the same handler id a second time, while the handler would go on counting
  // into the first object.
  CriticalCounter(const CriticalCounter&) = delete;
  CriticalCounter& operator=(const CriticalCounter&) = delete;
  int count() const { return count_; }

 private:
  // GLib calls back through a plain C function pointer, so this is static and reaches the counter
  // through the user data.
  static void count(const gchar*, GLogLevelFlags, const gchar*, gpointer seen) {
    ++*static_cast<int*>(seen);
  }
  // Declared before id_, so it is already zero when the constructor installs the handler.
  int count_ = 0;
  guint id_;
};

TEST(Transfers, ADescriptorIndexPastTheListIsRefusedQuietly) {
  uitest::TempHome home;
  const fs::path granted = granted_work_folder(home);
  std::ofstream(granted / "kept.txt") << "kept";

  uitest::run_shell(uitest::fixture_site("plain"), [&](platform::App& app) {
    WebKitWebView* hub = uitest::loaded_hub(app);
    ASSERT_NE(hub, nullptr);
    const std::string bytes(platform::channel::kInlineLimit, 'x');
    // The memfd is sealed and exactly as long as the size the calls declare, which leaves the
    // descriptor index as the only thing wrong with them.
    auto memfd =
        util::sealed_memfd({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    ASSERT_TRUE(memfd.has_value());
    // Created just before the forged calls, so criticals from starting the shell or loading the
    // page are not counted.
    CriticalCounter criticals;
    // One descriptor in the list; the calls name the second, one far past it, and one while the
    // list is empty.
    for (const auto& [fd, index] :
         {std::pair{memfd->get(), 1}, std::pair{memfd->get(), 1 << 30}, std::pair{-1, 0}})
      send_forged_write(hub, (granted / "kept.txt").string(), "", fd, bytes.size(), index);
    // An honest call after the forged ones shows that the shell still answers, and gives a late
    // critical the time to be logged before the count is read.
    json after = uitest::call_js(hub, "return (await window.quillmarDesktop.info()) !== null;");
    EXPECT_EQ(after, true);
    // GIO logs a critical when a descriptor list is asked for an index it does not hold. A count
    // of zero therefore means that the index was compared with the list's length first, not merely
    // that the lookup failed.
    EXPECT_EQ(criticals.count(), 0);
  });
  EXPECT_EQ(read_text(granted / "kept.txt"), "kept");
}

TEST(Transfers, HugeFileReadIsRefusedAndTheShellLives) {
  uitest::TempHome home;
  const fs::path granted = granted_work_folder(home);
  {
    // A sparse file: it reports 1 << 40 bytes but takes up almost no disk space. The inner block
    // closes it before the shell starts.
    util::UniqueFd file(
        ::open((granted / "huge.bin").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    ASSERT_EQ(::ftruncate(file.get(), off_t{1} << 40), 0);
  }
  std::ofstream(granted / "small.txt") << "small";

  uitest::run_shell(uitest::fixture_site("plain"), [&](platform::App& app) {
    WebKitWebView* hub = uitest::loaded_hub(app);
    ASSERT_NE(hub, nullptr);
    // Both outcomes of the huge read become plain values, a length or an error message, so a
    // refusal does not end the script. The small read follows on the same page and shows that
    // later calls still work.
    json result = uitest::call_js(hub, "const dir = " + json(granted.string()).dump() + R"(;
      const d = window.quillmarDesktop;
      const huge = await d.readFile(dir + '/huge.bin').then((b) => b.length, (e) => e.message);
      const small = (await d.readFile(dir + '/small.txt')).length;
      return {huge, small};)",
                                  std::chrono::seconds(60));
    // The expected text is built by the shell's own helper from the same 1 << 40 bytes, so a
    // change of wording needs no change here.
    EXPECT_EQ(result["huge"], util::transfer_too_large_text(std::uint64_t{1} << 40));
    EXPECT_EQ(result["small"], 5);
  });
}

TEST(Transfers, ACommandThatDropsItsAnswerStillAnswers) {
  uitest::TempHome home;
  uitest::run_shell(uitest::fixture_site(), [](platform::App& app) {
    WebKitWebView* view = uitest::loaded_hub(app);
    ASSERT_NE(view, nullptr);
    // Success becomes an object with the key ok and a rejection becomes a string, so the two
    // cannot be confused. The other tests that call __qmInvoke directly mostly use the same
    // mapping.
    json answer = uitest::call_js(view, R"(
      return await window.__qmInvoke('qm_test_drop', {}).then((v) => ({ok: v}), (e) => String(e));)");
    EXPECT_EQ(answer, "internal error: the command gave no answer");
  });
}

TEST(Transfers, TextThatIsNotWellFormedIsRefused) {
  uitest::TempHome home;
  const fs::path granted = granted_work_folder(home);
  uitest::run_shell(uitest::fixture_site("plain"), [&](platform::App& app) {
    WebKitWebView* hub = uitest::loaded_hub(app);
    ASSERT_NE(hub, nullptr);
    json result = uitest::call_js(hub, "const dir = " + json(granted.string()).dump() + R"(;
      const inv = window.__qmInvoke;
      const text = (p) => p.then((v) => ({ok: v}), (e) => String(e));
      return {
        header: await text(inv('qm_write_file', new Uint8Array([1]),
                               {headers: {'x-qm-path': dir + '/ab\uD800cd.txt'}})),
        path: await text(inv('qm_read_file', {path: dir + '/ab\uD800cd.txt'})),
        low_path: await text(inv('qm_stat', {path: dir + '/ab\uDC00\uDC00.txt'})),
        name: await text(inv('qm_\uD800', {})),
        low: await text(inv('qm_info\uDC00', {})),
        pair: await text(inv('qm_\uD83D\uDE00', {})),
      };)");
    EXPECT_EQ(result["header"], "invalid text: not well-formed UTF-16");
    EXPECT_EQ(result["path"], "invalid text: not well-formed UTF-16");
    EXPECT_EQ(result["low_path"], "invalid text: not well-formed UTF-16");
    EXPECT_EQ(result["name"], "invalid text: not well-formed UTF-16");
    EXPECT_EQ(result["low"], "invalid text: not well-formed UTF-16");
    // The pair D83D DE00 is the single character U+1F600, in UTF-8 the bytes F0 9F 98 80. It gets
    // as far as the command lookup and fails only because no such command exists, so the check
    // refuses lone halves and not every surrogate.
    EXPECT_EQ(result["pair"], "Command qm_\xF0\x9F\x98\x80 not found");
  });
  // No file was created under a repaired or shortened name either.
  EXPECT_TRUE(fs::is_empty(granted));
}

// JSON arguments too long to travel inside the message arrive whole, and are read as short ones.
TEST(Transfers, LongTextArgumentsArriveWhole) {
  uitest::TempHome home;
  uitest::run_shell(uitest::fixture_site("plain"), [&](platform::App& app) {
    WebKitWebView* hub = uitest::loaded_hub(app);
    ASSERT_NE(hub, nullptr);
    // Around the pad, {"ms":2,"pad":""} takes 17 bytes. So "under" is 65535 bytes of JSON and "at"
    // is exactly 65536, one on each side of the 64 KiB boundary, while "long" is over 3 MiB. If
    // the argument names or the digits of ms change length, the 17 and 18 must change with them.
    json result = uitest::call_js(hub, R"(
      const inv = window.__qmInvoke;
      const text = (p) => p.then((v) => ({ok: v}), (e) => String(e));
      const long = 'x'.repeat(3 << 20);
      return {
        long: await text(inv('qm_test_hold', {ms: 1, pad: long})),
        under: await text(inv('qm_test_hold', {ms: 2, pad: 'y'.repeat(64 * 1024 - 18)})),
        at: await text(inv('qm_test_hold', {ms: 4, pad: 'y'.repeat(64 * 1024 - 17)})),
        surrogate: await text(inv('qm_test_hold', {ms: 3, pad: long + '\uD800'})),
      };)",
                                  std::chrono::seconds(60));
    // Each call passes a different ms and gets it back as held, so an answer delivered to the
    // wrong call would show.
    EXPECT_EQ(result["long"], json({{"ok", {{"held", 1}}}}));
    EXPECT_EQ(result["under"], json({{"ok", {{"held", 2}}}}));
    EXPECT_EQ(result["at"], json({{"ok", {{"held", 4}}}}));
    // The lone surrogate is the last character after 3 MiB of good text, so the check has to cover
    // the long route too, up to its end.
    EXPECT_EQ(result["surrogate"], "invalid text: not well-formed UTF-16");
  });
}

// Header values too long to travel inside the message arrive whole, and are checked and refused
// as short ones are.
TEST(Transfers, LongHeaderValuesArriveWhole) {
  uitest::TempHome home;
  const fs::path granted = granted_work_folder(home);
  uitest::run_shell(uitest::fixture_site("plain"), [&](platform::App& app) {
    WebKitWebView* hub = uitest::loaded_hub(app);
    ASSERT_NE(hub, nullptr);
    // The path is percent-encoded but the padding is sent as it is, so the surrogate reaches the
    // shell's side of the call instead of making encodeURIComponent throw. Each write has a body
    // of three bytes, so only the headers are long.
    json result = uitest::call_js(hub, "const dir = " + json(granted.string()).dump() + R"(;
      const inv = window.__qmInvoke;
      const text = (p) => p.then((v) => ({ok: v}), (e) => String(e));
      const write = (path, extra) => text(inv('qm_write_file', new Uint8Array([1, 2, 3]),
          {headers: Object.assign({'x-qm-path': encodeURIComponent(path)}, extra)}));
      const long = 'x'.repeat(3 << 20);
      return {
        padded: await write(dir + '/padded.bin', {'x-qm-pad': long}),
        longPath: await write(dir + '/' + long),
        shortPath: await write(dir + '/' + 'x'.repeat(60000)),
        surrogate: await write(dir + '/s.bin', {'x-qm-pad': long + '\uD800'}),
        refused: await text(inv('plugin:x|y', {}, {headers: {'x-qm-pad': long}})),
      };)",
                                  std::chrono::seconds(60));
    // A successful write answers null. The dump is cut to 400 characters because a failing result
    // could hold megabytes of text.
    EXPECT_EQ(result["padded"], json({{"ok", nullptr}})) << result.dump().substr(0, 400);
    // A path of megabytes fails as one of tens of kilobytes does.
    EXPECT_TRUE(result["longPath"].is_string()) << result.dump().substr(0, 400);
    // Both names are far beyond the 255 bytes Linux allows for one file name, so both writes fail.
    // As the two paths differ, equal messages also mean that the error does not repeat the path.
    EXPECT_EQ(result["longPath"], result["shortPath"]);
    EXPECT_EQ(result["surrogate"], "invalid text: not well-formed UTF-16");
    EXPECT_EQ(result["refused"], "Command plugin:x|y not allowed by ACL");
  });
  EXPECT_EQ(read_text(granted / "padded.bin"), "\x01\x02\x03");
  // The malformed value was in a header the write itself does not need, yet it stopped the whole
  // call before a file was created.
  EXPECT_FALSE(fs::exists(granted / "s.bin"));
}

// A script may keep the invoke function of a window it opened; once that window is gone, a call
// through it is refused instead of reaching a page that no longer exists.
TEST(Transfers, AClosedWindowsKeptInvokeFunctionIsRefused) {
  uitest::TempHome home;
  uitest::run_shell(uitest::fixture_site(), [](platform::App& app) {
    WebKitWebView* view = uitest::loaded_hub(app);
    ASSERT_NE(view, nullptr);
    // Each loop polls at most 200 times 50 ms, about 10 seconds. With the final 500 ms, which lets
    // the teardown go on after closed turns true, the script stays below the 30 seconds given to
    // call_js. The early returns are distinct strings, so a failure names the step that was not
    // reached.
    json result = uitest::call_js(view, R"(
      const w = window.open('/index.html', '_blank', 'width=300,height=200');
      if (!w) return 'no window';
      for (let i = 0; i < 200 && typeof w.__qmInvoke !== 'function'; i++)
        await new Promise((r) => setTimeout(r, 50));
      const kept = w.__qmInvoke;
      if (typeof kept !== 'function') return 'no invoke function';
      w.close();
      for (let i = 0; i < 200 && !w.closed; i++) await new Promise((r) => setTimeout(r, 50));
      await new Promise((r) => setTimeout(r, 500));
      return await kept('qm_info', {}).then((v) => ({ok: v}), (e) => String(e));)",
                                  std::chrono::seconds(30));
    EXPECT_EQ(result, "the page is gone");
  });
}

// More large transfers at once than a view's budget holds: those past it wait their turn, and
// every one arrives whole, each with its own bytes.
TEST(Transfers, ManyLargeTransfersAtOnceAllArriveWhole) {
  // 20 files of 32 MiB make 640 MiB in each direction.
  constexpr int kCount = 20;
  constexpr std::size_t kSize = std::size_t{32} << 20;
  uitest::TempHome home;
  const fs::path granted = granted_work_folder(home);
  for (int i = 0; i < kCount; ++i) {
    std::string bytes(kSize, '\0');
    // The period 251 is prime and does not divide a block or page size, so a shifted or repeated
    // block shows: in file 0, byte 4096 is 80 and not 0. Adding i starts every file at a different
    // value, so bytes swapped between two reads show as well.
    for (std::size_t k = 0; k < kSize; ++k) bytes[k] = static_cast<char>((k + i) % 251);
    std::ofstream(granted / ("r-" + std::to_string(i) + ".bin"), std::ios::binary) << bytes;
  }

  uitest::run_shell(uitest::fixture_site("plain"), [&](platform::App& app) {
    WebKitWebView* hub = uitest::loaded_hub(app);
    ASSERT_NE(hub, nullptr);
    // All writes are started before the first await, which makes them compete for the budget, and
    // the reads do the same once every write has settled. check(i) binds the file number and names
    // the first wrong byte. The written pattern starts 3, 10, 17 and so differs from those being
    // read.
    json result = uitest::call_js(hub,
                                  "const dir = " + json(granted.string()).dump() +
                                      ", n = " + std::to_string(kCount) +
                                      ", size = " + std::to_string(kSize) + R"(;
      const d = window.quillmarDesktop;
      const data = new Uint8Array(size);
      for (let k = 0; k < size; k++) data[k] = (k * 7 + 3) % 251;
      const writes = [];
      for (let i = 0; i < n; i++)
        writes.push(d.writeFile(dir + '/w-' + i + '.bin', data).then(() => 'ok', (e) => e.message));
      const written = await Promise.all(writes);
      const check = (i) => (b) => {
        if (b.length !== size) return 'length ' + b.length;
        for (let k = 0; k < size; k++) if (b[k] !== (k + i) % 251) return 'byte ' + k;
        return 'ok';
      };
      const reads = [];
      for (let i = 0; i < n; i++)
        reads.push(d.readFile(dir + '/r-' + i + '.bin').then(check(i), (e) => e.message));
      return {written, read: await Promise.all(reads)};)",
                                  std::chrono::minutes(3));
    const json all_ok = json(std::vector<std::string>(kCount, "ok"));
    // Errors are turned into their messages inside the script, so a failing transfer shows its
    // text at its own position in the list.
    EXPECT_EQ(result["written"], all_ok) << result.dump().substr(0, 400);
    EXPECT_EQ(result["read"], all_ok);
  });
  // All written files share one pattern, so the expected content is built once. Comparing inside
  // EXPECT_TRUE keeps two 32 MiB strings out of the failure output; the index is printed instead.
  std::string expected(kSize, '\0');
  for (std::size_t k = 0; k < kSize; ++k) expected[k] = static_cast<char>((k * 7 + 3) % 251);
  for (int i = 0; i < kCount; ++i)
    EXPECT_TRUE(read_text(granted / ("w-" + std::to_string(i) + ".bin")) == expected) << i;
}

// A write that waits for the budget sends what its buffer holds when it starts; one whose buffer
// shrank meanwhile fails instead of sending a part of it, or reading past its end.
TEST(Transfers, AWaitingWriteTakesItsBytesWhenItStarts) {
  uitest::TempHome home;
  const fs::path granted = granted_work_folder(home);
  uitest::run_shell(uitest::fixture_site("plain"), [&](platform::App& app) {
    WebKitWebView* hub = uitest::loaded_hub(app);
    ASSERT_NE(hub, nullptr);
    // The 200 MiB write has to occupy enough of the budget that the 60 MiB ones wait. If the
    // budget grew to hold 260 MiB, the second write could start at once and land 2s instead of 3s.
    // There is no await between the calls and the changes to the buffers, so the changes come
    // while the writes wait. The last array has no fixed length and shrinks with its buffer from
    // 60 to 1 MiB.
    json result = uitest::call_js(hub, "const dir = " + json(granted.string()).dump() + R"(;
      const write = (name, bytes) =>
        window.__qmInvoke('qm_write_file', bytes,
                          {headers: {'x-qm-path': encodeURIComponent(dir + '/' + name)}})
            .then(() => 'ok', (e) => String(e));
      const big = new Uint8Array(200 << 20).fill(1);
      const first = write('big.bin', big);
      const later = new Uint8Array(60 << 20).fill(2);
      const changed = write('later.bin', later);
      later.fill(3);
      const buffer = new ArrayBuffer(60 << 20, {maxByteLength: 64 << 20});
      const shrunk = write('shrunk.bin', new Uint8Array(buffer).fill(4));
      let resize = 'resized';
      try { buffer.resize(1 << 20); } catch (e) { resize = String(e); }
      return {first: await first, changed: await changed, shrunk: await shrunk, resize};)",
                                  std::chrono::minutes(2));
    EXPECT_EQ(result["first"], "ok") << result.dump();
    EXPECT_EQ(result["changed"], "ok");
    // The dump includes the resize field, which tells whether the engine refused to shrink the
    // buffer; in that case the write would have had no reason to fail.
    EXPECT_EQ(result["shrunk"], platform::channel::kBufferChangedText) << result.dump();
  });
  EXPECT_EQ(fs::file_size(granted / "big.bin"), std::uintmax_t{200} << 20);
  // The 3s were filled in after the call was made, which proves that the bytes are taken when the
  // write starts.
  EXPECT_TRUE(read_text(granted / "later.bin") == std::string(std::size_t{60} << 20, '\3'));
  EXPECT_FALSE(fs::exists(granted / "shrunk.bin"));
}

// A page's file writes reuse buffers its web process keeps: a later, shorter write lands exactly
// its own bytes, and writes in flight at once never share a buffer.
TEST(Transfers, KeptWriteBuffersCarryOnlyTheirOwnWrite) {
  uitest::TempHome home;
  const fs::path granted = granted_work_folder(home);
  uitest::run_shell(uitest::fixture_site("plain"), [&](platform::App& app) {
    WebKitWebView* hub = uitest::loaded_hub(app);
    ASSERT_NE(hub, nullptr);
    // The long write is awaited first, so its buffer can be used again for the short one; a wrong
    // length would leave 0xAA bytes behind the 102400 bytes of 0xBB. The six writes at once differ
    // in both fill value and size, from 1052672 to 1073152 bytes, so a shared buffer would show in
    // at least one file.
    json result = uitest::call_js(hub, "const dir = " + json(granted.string()).dump() + R"(;
      const d = window.quillmarDesktop;
      const write = (name, size, value) =>
        d.writeFile(dir + '/' + name, new Uint8Array(size).fill(value)).then(() => 'ok',
                                                                            (e) => e.message);
      const long = await write('long.bin', 4 << 20, 0xAA);
      const short = await write('short.bin', 100 << 10, 0xBB);
      const together = await Promise.all(
          [1, 2, 3, 4, 5, 6].map((i) => write('at-once-' + i + '.bin', (1 << 20) + i * 4096, i)));
      return {long, short, together};)",
                                  std::chrono::minutes(1));
    EXPECT_EQ(result, json({{"long", "ok"},
                            {"short", "ok"},
                            {"together", {"ok", "ok", "ok", "ok", "ok", "ok"}}}));
  });
  EXPECT_TRUE(read_text(granted / "long.bin") == std::string(std::size_t{4} << 20, '\xAA'));
  EXPECT_TRUE(read_text(granted / "short.bin") == std::string(std::size_t{100} << 10, '\xBB'));
  for (int i = 1; i <= 6; ++i)
    EXPECT_TRUE(read_text(granted / ("at-once-" + std::to_string(i) + ".bin")) ==
                std::string((std::size_t{1} << 20) + i * 4096, static_cast<char>(i)))
        << i;
}

// An unsealed transfer is taken only as a memfd holding at least the bytes announced.
TEST(Transfers, ForgedUnsealedTransfersNeverReachAFile) {
  uitest::TempHome home;
  const fs::path granted = granted_work_folder(home);
  std::ofstream(granted / "short.txt") << "kept";
  std::ofstream(granted / "pipe.txt") << "kept";
  uitest::run_shell(uitest::fixture_site("plain"), [&](platform::App& app) {
    WebKitWebView* hub = uitest::loaded_hub(app);
    ASSERT_NE(hub, nullptr);
    const std::size_t size = platform::channel::kInlineLimit;
    // Without MFD_ALLOW_SEALING the kernel lets no further seals be added, so this descriptor can
    // only count as an unsealed transfer.
    util::UniqueFd shorter(::memfd_create("forged", MFD_CLOEXEC));
    ASSERT_EQ(::ftruncate(shorter.get(), static_cast<off_t>(size)), 0);
    // The announced size is just one byte more than the memfd holds, the smallest lie the size
    // check has to catch.
    send_forged_write(hub, (granted / "short.txt").string(), "", shorter.get(), size + 1);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    // Both ends are owned from here on. The write end stays open and nothing is written to it, so
    // code that tried to read the pipe would block instead of seeing an end of file, and the call
    // below would get no answer.
    util::UniqueFd read_end(ends[0]), write_end(ends[1]);
    send_forged_write(hub, (granted / "pipe.txt").string(), "", read_end.get(), size);
    json after = uitest::call_js(hub, "return (await window.quillmarDesktop.info()) !== null;");
    EXPECT_EQ(after, true);
  });
  EXPECT_EQ(read_text(granted / "short.txt"), "kept");
  EXPECT_EQ(read_text(granted / "pipe.txt"), "kept");
}

// Work handed to the loop from another thread runs on the loop, even when no loop runs yet.
TEST(Transfers, PostedWorkWaitsForTheLoop) {
  std::atomic<bool> ran{false};
  std::thread::id ran_on;
  std::thread worker([&] {
    platform::post_to_main([&] {
      ran_on = std::this_thread::get_id();
      ran = true;
    });
  });
  // After the join the work has certainly been posted, and nothing has run the loop yet, so the
  // flag must still be false.
  worker.join();
  EXPECT_FALSE(ran.load());
  // Each step is non-blocking, so work that never arrives ends in a failed check after 100 rounds
  // and not in a hang.
  for (int i = 0; i < 100 && !ran.load(); ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_TRUE(ran.load());
  // This thread iterates the default context and so acts as the loop's thread; the worker had
  // already ended.
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(Transfers, QuittingWaitsForQueuedBlockingWork) {
  uitest::TempHome home;
  // Declared outside the lambda because the pool job writes to it after the lambda has returned.
  std::atomic<bool> finished{false};
  uitest::run_shell(uitest::fixture_site(), [&](platform::App& app) {
    ASSERT_NE(uitest::loaded_hub(app), nullptr);
    // The lambda returns right after posting, so the shell starts to quit while the job still
    // sleeps its 700 ms. A shell that did not wait would return with finished still false.
    boost::asio::post(platform::blocking_pool(), [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
      finished = true;
    });
  });
  EXPECT_TRUE(finished.load()) << "the shell went while a pool job still ran";
}

}  // namespace
