// The first start's carry-over of an older app's web storage, end to end: an older profile
// written by WebKit itself, the real shell carrying it into the hub's storage, and a later start
// that leaves it alone.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "../support/text_files.h"
#include "carry/carry.h"
#include "harness.h"
#include "platform/app.h"
#include "platform/gobj.h"
#include "platform/stream/scheme.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using testing_support::read_text;

bool tree_holds(const fs::path& root, const std::string& bytes) {
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error))
    if (it->is_regular_file() && read_text(it->path()).find(bytes) != std::string::npos)
      return true;
  return false;
}

std::string utf16le(std::string_view ascii) {
  std::string out;
  for (char c : ascii) out += {c, '\0'};
  return out;
}

// What an older app left in its profile: local storage and IndexedDB of quillmar://localhost.
constexpr const char* kOlderAppWrites = R"(
  localStorage.setItem('old.theme', 'midnight-olive');
  localStorage.setItem('old.count', '7');
  const open = (name, version, upgrade) => new Promise((resolve, reject) => {
    const r = indexedDB.open(name, version);
    r.onupgradeneeded = () => upgrade(r.result);
    r.onsuccess = () => resolve(r.result);
    r.onerror = () => reject(r.error);
  });
  const put = (db, store, value, key) => new Promise((resolve, reject) => {
    const tx = db.transaction(store, 'readwrite');
    tx.objectStore(store).put(value, key);
    tx.oncomplete = resolve;
    tx.onerror = () => reject(tx.error);
  });
  const notes = await open('notes', 3, (db) => {
    db.createObjectStore('items', {keyPath: 'id'}).createIndex('byTag', 'tag', {unique: false});
    db.createObjectStore('loose');
  });
  await put(notes, 'items', {id: 1, tag: 't', when: new Date(5), m: new Map([['k', 12n]]),
                             u: new Uint16Array([7, 65535]), $d: 'plain', nan: NaN});
  await put(notes, 'loose', new Blob(['hi'], {type: 'text/plain'}), 'b');
  notes.close();
  const handoff = await open('quillmar-handoff', 1, (db) => db.createObjectStore('h'));
  await put(handoff, 'h', 'not carried', 'x');
  handoff.close();
  return 1;)";

// Writes the older app's profile with WebKit, in a context rooted where that app kept it.
void write_older_profile(const fs::path& profile) {
  gtk_init(nullptr, nullptr);
  fs::create_directories(profile);
  {
    platform::GObjectPtr<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
        "base-data-directory", profile.c_str(), "base-cache-directory", profile.c_str(), nullptr));
    platform::GObjectPtr<WebKitWebContext> context(
        webkit_web_context_new_with_website_data_manager(data.get()));
    platform::register_quillmar_scheme(
        context.get(), [](const std::optional<std::string>&, const std::string&) {
          return platform::SchemeResponse{
              200, {{"Content-Type", "text/html"}}, "<!doctype html><title>older app</title>"};
        });
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context.get()));
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    webkit_web_view_load_uri(view, "quillmar://localhost/index.html");
    ASSERT_TRUE(uitest::wait_for_load(view));
    ASSERT_EQ(uitest::call_js(view, kOlderAppWrites), json(1));
    // Local storage reaches its file a moment after the page wrote it.
    ASSERT_TRUE(uitest::wait_until([&] {
      return tree_holds(profile, "midnight-olive") ||
             tree_holds(profile, utf16le("midnight-olive"));
    }));
    gtk_widget_destroy(window);
  }
  uitest::wait_until([] { return false; }, std::chrono::milliseconds(500));
}

WebKitWebView* hub_on_index(platform::App& app) {
  auto* hub = app.windows().find("main");
  if (!hub) return nullptr;
  bool moved = uitest::wait_until(
      [&] {
        const char* uri = webkit_web_view_get_uri(hub->view);
        return uri && std::string_view(uri).ends_with("/index.html") &&
               !webkit_web_view_is_loading(hub->view);
      },
      std::chrono::seconds(60));
  return moved ? hub->view : nullptr;
}

TEST(Carry, OlderAppsStorageArrivesInTheHubOnceAndIsRecordedDone) {
  uitest::TempHome home;
  const fs::path older = home.data() / "com.quillmar.tovarine";
  write_older_profile(older);
  if (testing::Test::HasFatalFailure()) return;
  const fs::path own = home.data() / "com.quillmar.orvane";
  // The plain hub, on a site whose pages may run only scripts of their own origin: the carry-over
  // page must work under it too.
  const fs::path site = home.root / "strict" / "app";
  fs::create_directories(site);
  fs::copy_file(uitest::fixture_site("plain") / "index.html", site / "index.html");
  std::ofstream(site.parent_path() / "shell.json")
      << R"({"suite": true, "name": "Strict", "headers": {"Content-Security-Policy": )"
      << R"("script-src 'self'"}})";

  uitest::run_shell(site, [&](platform::App& app) {
    WebKitWebView* hub = hub_on_index(app);
    ASSERT_NE(hub, nullptr);
    json got = uitest::call_js(hub, R"(
      const open = (name) => new Promise((resolve, reject) => {
        const r = indexedDB.open(name);
        r.onsuccess = () => resolve(r.result);
        r.onerror = () => reject(r.error);
      });
      const get = (db, store, key) => new Promise((resolve, reject) => {
        const r = db.transaction(store).objectStore(store).get(key);
        r.onsuccess = () => resolve(r.result);
        r.onerror = () => reject(r.error);
      });
      const db = await open('notes');
      const item = await get(db, 'items', 1);
      const blob = await get(db, 'loose', 'b');
      const index = db.transaction('items').objectStore('items').index('byTag').keyPath;
      const out = {
        ls: [localStorage.getItem('old.theme'), localStorage.getItem('old.count')],
        version: db.version,
        index,
        when: item.when instanceof Date && item.when.getTime(),
        map: item.m instanceof Map && typeof item.m.get('k') === 'bigint' && String(item.m.get('k')),
        u: item.u instanceof Uint16Array && Array.from(item.u),
        dollar: item.$d,
        nan: Number.isNaN(item.nan),
        blob: blob instanceof Blob && [blob.type, await blob.text()],
        dbs: (await indexedDB.databases()).map((d) => d.name).sort(),
      };
      db.close();
      return out;)");
    EXPECT_EQ(got["ls"], json({"midnight-olive", "7"}));
    EXPECT_EQ(got["version"], 3);
    EXPECT_EQ(got["index"], "tag");
    EXPECT_EQ(got["when"], 5);
    EXPECT_EQ(got["map"], "12");
    EXPECT_EQ(got["u"], json({7, 65535}));
    EXPECT_EQ(got["dollar"], "plain");
    EXPECT_EQ(got["nan"], true);
    EXPECT_EQ(got["blob"], json({"text/plain", "hi"}));
    EXPECT_EQ(got["dbs"], json({"notes"}));
    EXPECT_TRUE(uitest::wait_until([&] { return !app.windows().find("carry-tovarine"); }));
  });

  const std::string recorded = read_text(own / "carried.json");
  json record = json::parse(recorded);
  EXPECT_EQ(record["tovarine"]["done"], true) << recorded;
  EXPECT_EQ(record["tovarine"]["tries"], 1);
  EXPECT_EQ(record["tovarine"]["result"]["page"]["ls"], 2);
  EXPECT_FALSE(fs::exists(own / "carry" / "tovarine"));
  struct stat info {};
  ASSERT_EQ(::stat((own / "carry").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // A later start finds the app done: no try, no copy, the record unchanged. The scan decides the
  // hub's first page and a carry ends with the hub on its own page, so once the hub has loaded
  // "/index.html" whatever this start would carry has been tried.
  uitest::run_shell(site, [&](platform::App& app) {
    ASSERT_NE(hub_on_index(app), nullptr);
    auto& carry = app.states().get<carry::Carry>();
    const std::lock_guard lock(carry.jobs_mutex);
    EXPECT_TRUE(carry.jobs.empty());
    EXPECT_EQ(app.windows().find("carry-tovarine"), nullptr);
  });
  EXPECT_EQ(read_text(own / "carried.json"), recorded);
  EXPECT_FALSE(fs::exists(own / "carry" / "tovarine"));
}

}  // namespace
