// A page reaching files through the bridge, within what the person granted.
#include <fstream>

#include <gtest/gtest.h>

#include "harness.h"
#include "platform/app.h"

namespace {

using nlohmann::json;

// Puts a grant on disk before the shell starts, so the page has access to one folder without any
// dialog. TempHome has already pointed the data folder into the temporary home.
TEST(Files, PageWritesReadsListsAndStatsInsideItsGrants) {
  uitest::TempHome home;
  auto granted = home.root / "work";
  std::filesystem::create_directories(granted / "sub");
  std::filesystem::create_directories(home.data() / "com.quillmar.orvane");
  // The stream is a temporary, so the file is flushed and closed by the end of this statement,
  // before the shell can read it.
  std::ofstream(home.data() / "com.quillmar.orvane" / "grants.json")
      << json({{"files", json::array()}, {"dirs", {granted.string()}}}).dump();
  // Lies beside the granted folder. The page reaches for it through `/../`, a path that starts
  // with the granted folder's name but leads out of it.
  std::ofstream(home.root / "secret.txt") << "not yours";

  uitest::run_shell(uitest::fixture_site("plain"), [&](platform::App& app) {
    auto* hub = app.windows().find("main");
    ASSERT_TRUE(hub && uitest::wait_for_load(hub->view));
    std::string dir = granted.string();
    // The bytes follow a pattern (3, 10, 17, ...), so lost or shifted data shows up, and the large
    // size is why the limit is raised to 60 seconds.
    json result = uitest::call_js(hub->view, "const dir = " + json(dir).dump() + R"(;
      const d = window.quillmarDesktop;
      const n = 8 * 1024 * 1024;
      const data = new Uint8Array(n);
      for (let i = 0; i < n; i++) data[i] = (i * 7 + 3) & 255;
      await d.writeFile(dir + '/big file é.bin', data);
      const back = await d.readFile(dir + '/big file é.bin');
      let same = back.length === n;
      for (let i = 0; same && i < n; i++) same = back[i] === data[i];
      const refused = await d.readFile(dir + '/../secret.txt').then(() => 'read', (e) => [e.code, e.message]);
      return {same, list: await d.listDir(dir), stat: await d.stat(dir + '/big file é.bin'),
              folder: await d.stat(dir + '/sub'), refused};)",
                                  std::chrono::seconds(60));
    EXPECT_EQ(result["same"], true) << result.dump();
    // The folder comes first although "big" sorts before "sub".
    EXPECT_EQ(result["list"], json::parse(R"([{"name":"sub","dir":true},
                                              {"name":"big file é.bin","dir":false}])"));
    EXPECT_EQ(result["stat"]["size"], 8 * 1024 * 1024);
    EXPECT_EQ(result["folder"], nullptr);
    EXPECT_EQ(result["refused"], json({"not_allowed",
                                       "not_allowed: the app can reach only files you opened or "
                                       "saved, or folders you chose"}));
  });
  // Opened at its end, so tellg gives the size on disk, independently of the bridge.
  std::ifstream written(granted / "big file é.bin", std::ios::binary | std::ios::ate);
  EXPECT_EQ(static_cast<std::size_t>(written.tellg()), 8u * 1024 * 1024);
}

}  // namespace
