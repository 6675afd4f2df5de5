/*
 * Follows files named at launch from the command line to the window that opens them. Arguments and
 * file URLs are first reduced to paths of existing regular files. Delivery then grants those paths
 * and either holds them until the main window asks or, once it has asked, passes them to the hub
 * hook. App windows draw on a separate queue kept by the suite under their own label.
 */
#include "files/launch.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files/grants.h"
#include "files/launch_args.h"
#include "windows/launch_files.h"
#include "windows/suite.h"

namespace {

namespace fs = std::filesystem;
using Items = std::vector<std::string>;

// A folder with a.dwg, "Plan A.dwg", a folder, a link to a.dwg and a broken link.
class LaunchArgs : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array is needed, because mkdtemp puts the final name into it.
    char pattern[] = "/tmp/qm-launch-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    std::ofstream(dir_ / "a.dwg") << "a";
    std::ofstream(dir_ / "Plan A.dwg") << "p";
    // The name looks like an escape for "A.dwg". It shows that plain arguments are not
    // percent-decoded and that URLs are decoded exactly once.
    std::ofstream(dir_ / "%41.dwg") << "q";
    fs::create_directories(dir_ / "folder");
    fs::create_symlink(dir_ / "a.dwg", dir_ / "link.dwg");
    fs::create_symlink(dir_ / "missing.dwg", dir_ / "broken.dwg");
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string at(const std::string& name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

TEST_F(LaunchArgs, TakeExistingRegularFilesAsBuilt) {
  const std::string d = dir_.string();
  struct Case {
    std::string argument;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {d + "/a.dwg", d + "/a.dwg"},
      {"a.dwg", d + "/a.dwg"},
      {"./a.dwg", d + "/./a.dwg"},
      {"folder/../a.dwg", std::nullopt},
      {"../" + dir_.filename().string() + "/a.dwg", std::nullopt},
      {"folder", std::nullopt},
      {"missing.dwg", std::nullopt},
      {"broken.dwg", std::nullopt},
      {"link.dwg", d + "/link.dwg"},
      {"", std::nullopt},
      {"-a.dwg", std::nullopt},
      {"--app=a.dwg", std::nullopt},
      {"Plan A.dwg", d + "/Plan A.dwg"},
      {"%41.dwg", d + "/%41.dwg"},
      {"file://" + d + "/Plan%20A.dwg", d + "/Plan A.dwg"},
      {"file://" + d + "/Plan%20a.dwg", std::nullopt},
      {"file://" + d + "/%61%2E%64wg", d + "/a.dwg"},
      {"file://" + d + "/%2541.dwg", d + "/%41.dwg"},
      {"file://localhost" + d + "/a.dwg", d + "/a.dwg"},
      {"file://server" + d + "/a.dwg", std::nullopt},
      {"file://localhost", std::nullopt},
      {"file://", std::nullopt},
      {"file://" + d + "/a.dwg%2", std::nullopt},
      {"file://" + d + "/a%zz.dwg", std::nullopt},
      {"file:" + d + "/a.dwg", std::nullopt},
      {"FILE://" + d + "/a.dwg", std::nullopt},
  };
  for (const auto& c : cases) {
    auto paths = files::collect_launch_files({c.argument}, d);
    EXPECT_EQ(paths, c.path ? Items{*c.path} : Items{}) << c.argument;
  }
}

// Repeats stay because the list says what to open, in order; duplicates disappear later, in the
// grant list.
TEST_F(LaunchArgs, KeepArgumentOrderAndRepeats) {
  const std::string d = dir_.string();
  EXPECT_EQ(files::collect_launch_files({"a.dwg", "--app=tovarine", at("Plan A.dwg"), "a.dwg"}, d),
            (Items{d + "/a.dwg", d + "/Plan A.dwg", d + "/a.dwg"}));
  // Without a working folder a relative path stays relative, which no grant can hold.
  EXPECT_TRUE(files::collect_launch_files({"a.dwg"}, "").empty());
}

// Decoding yields raw bytes, even ones that are not UTF-8, and takes hex digits in either case. A
// cut-off escape refuses the whole URL.
TEST(FileUrls, DecodeToBytes) {
  EXPECT_EQ(files::path_of_file_url("file:///d/%FF%fe"), std::string("/d/\xFF\xFE"));
  EXPECT_EQ(files::path_of_file_url("file:///d/%"), std::nullopt);
  EXPECT_EQ(files::path_of_file_url("file://localhost/"), "/");
}

struct FakeHub {
  std::vector<std::pair<std::string, nlohmann::json>> calls;
  // The hook captures this, so the hub must stay in place for as long as the hook may be called.
  util::HubHook hook() {
    return [this](std::string_view name, const nlohmann::json& argument) {
      calls.emplace_back(std::string(name), argument);
    };
  }
};

// The order of calls matters here. Until the main window has taken its files, deliveries are held
// and the hub stays silent; that first take empties the store and switches later deliveries to the
// hub.
TEST(LaunchFiles, AreGrantedAtOnceAndWaitForTheHub) {
  files::Grants grants(std::nullopt, {});
  files::Launch launch;
  windows::Suite suite("/site", std::nullopt, {}, true);
  FakeHub hub;

  files::deliver_launch_files(launch, grants, {"/d/a.dwg", "/d/b.dwg", "/d/a.dwg"}, hub.hook());
  EXPECT_TRUE(grants.is_path_allowed("/d/a.dwg"));
  EXPECT_EQ(grants.lists().files, (Items{"/d/a.dwg", "/d/b.dwg"}));
  EXPECT_TRUE(hub.calls.empty());

  // An app window answers only what it was opened with.
  EXPECT_EQ(windows::take_launch_files(launch, suite, "app-tovarine-1"), Items{});
  // These windows get nothing and must not use up the waiting files, which the next call still
  // finds complete.
  EXPECT_EQ(windows::take_launch_files(launch, suite, "account"), Items{});

  EXPECT_EQ(windows::take_launch_files(launch, suite, "main"),
            (Items{"/d/a.dwg", "/d/b.dwg", "/d/a.dwg"}));
  EXPECT_EQ(windows::take_launch_files(launch, suite, "main"), Items{});

  // The invalid byte reaches the hub as U+FFFD, since JSON text has to be UTF-8. The empty
  // delivery after it makes no call, so one call is expected in total.
  files::deliver_launch_files(launch, grants, {"/d/\xFF.dwg"}, hub.hook());
  files::deliver_launch_files(launch, grants, {}, hub.hook());
  ASSERT_EQ(hub.calls.size(), 1u);
  EXPECT_EQ(hub.calls[0].first, "__qmDesktopOpen");
  EXPECT_EQ(hub.calls[0].second, nlohmann::json({"/d/\xEF\xBF\xBD.dwg"}));
  EXPECT_EQ(windows::take_launch_files(launch, suite, "main"), Items{});
}

TEST(LaunchFiles, SheetSetsGrantTheirFolder) {
  files::Grants grants(std::nullopt, {});
  files::Launch launch;
  FakeHub hub;
  // The upper-case extension still counts as a sheet set, so its folder "/d/set" is granted and
  // the neighbouring drawing becomes readable.
  files::deliver_launch_files(launch, grants, {"/d/set/plans.QMSHEETS"}, hub.hook());
  EXPECT_TRUE(grants.is_path_allowed("/d/set/other.dwg"));
}

// Asking under another label returns nothing and leaves the queue intact. The owner then gets both
// paths once, and a second request comes back empty.
TEST(LaunchFiles, AnAppWindowTakesItsOwnPathsOnce) {
  files::Launch launch;
  windows::Suite suite("/site", std::nullopt, {}, true);
  suite.queue_paths("app-tovarine-3", {"/d/a.dwg", "/d/b.dwg"});
  EXPECT_EQ(windows::take_launch_files(launch, suite, "app-selvanor-4"), Items{});
  EXPECT_EQ(windows::take_launch_files(launch, suite, "app-tovarine-3"),
            (Items{"/d/a.dwg", "/d/b.dwg"}));
  EXPECT_EQ(windows::take_launch_files(launch, suite, "app-tovarine-3"), Items{});
}

}  // namespace
