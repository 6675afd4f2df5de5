/*
 * Exercises the handover of launch items to the hub through one shared state object. Deliveries
 * made before the first take_pending are held there; that take returns them in order and marks the
 * hub as ready, and later deliveries go to the hook at once. The last test runs both calls on
 * separate threads and counts what came out of each.
 */
#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "links/links.h"
#include "util/page_hook.h"

namespace {

using Items = std::vector<std::string>;

// Records every hook call as the script the hub would run.
struct FakeHub {
  std::vector<std::string> scripts;
  // The hook keeps a pointer to this object, so the FakeHub must outlive it.
  util::HubHook hook() {
    return [this](std::string_view name, const nlohmann::json& argument) {
      scripts.push_back(util::page_hook_script(name, argument));
    };
  }
};

TEST(PendingLinks, WaitForTheHubsFirstTakeThenGoStraightToTheHook) {
  links::Links links;
  FakeHub hub;
  links::deliver_pending(links, true, {"l1", "l2"}, hub.hook());
  // An empty delivery adds no item and does not count as the hub being ready.
  links::deliver_pending(links, true, {}, hub.hook());
  links::deliver_pending(links, true, {"l3"}, hub.hook());
  EXPECT_TRUE(hub.scripts.empty());

  links::deliver_pending(links, true, {"l4"}, hub.hook());
  EXPECT_TRUE(hub.scripts.empty());

  EXPECT_EQ(links::take_pending(links), (Items{"l1", "l2", "l3", "l4"}));
  EXPECT_EQ(links::take_pending(links), Items{});

  links::deliver_pending(links, true, {"l5", "l\"6"}, hub.hook());
  links::deliver_pending(links, true, {}, hub.hook());
  // Two deliveries but one script: a batch travels as a single JSON array, the empty one makes no
  // call, and the quote inside l"6 arrives escaped.
  EXPECT_EQ(hub.scripts,
            (Items{R"(window.__qmDesktopLink&&window.__qmDesktopLink(["l5","l\"6"]))"}));
  EXPECT_EQ(links::take_pending(links), Items{});
}

TEST(PendingLinks, AreDroppedOutsideTheSuite) {
  links::LaunchApps apps;
  FakeHub hub;
  links::deliver_pending(apps, false, {"tovarine"}, hub.hook());
  // This take also makes the hub ready, so the deliveries below test the hook path: false is still
  // dropped there, true goes through.
  EXPECT_EQ(links::take_pending(apps), Items{});
  links::deliver_pending(apps, false, {"tovarine"}, hub.hook());
  EXPECT_TRUE(hub.scripts.empty());
  links::deliver_pending(apps, true, {"selvanor"}, hub.hook());
  EXPECT_EQ(hub.scripts, (Items{R"(window.__qmDesktopApp&&window.__qmDesktopApp(["selvanor"]))"}));
}

}  // namespace

namespace {

// A delivery racing the hub's first take: every item reaches the hub exactly once, either in a
// taken list or through the hook, and none is left waiting once the hub is ready.
TEST(PendingLinks, NoItemIsStrandedByADeliveryRacingTheFirstTake) {
  for (int round = 0; round < 50; ++round) {
    links::Links links;
    std::mutex hooked_mutex;
    Items hooked;
    util::HubHook hook = [&](std::string_view, const nlohmann::json& argument) {
      const std::lock_guard lock(hooked_mutex);
      for (const auto& item : argument) hooked.push_back(item.get<std::string>());
    };
    Items all;
    for (int i = 0; i < 200; ++i) all.push_back(std::to_string(i));

    std::thread deliverer([&] {
      for (const auto& item : all) links::deliver_pending(links, true, {item}, hook);
    });
    // Depending on timing this returns none, some or all of the 200 items; the rest must come
    // through the hook.
    Items taken = links::take_pending(links);
    deliverer.join();

    // Checked after the join, when no delivery is still running, so an item found here would have
    // no one left to pass it on.
    EXPECT_EQ(links::take_pending(links), Items{}) << "round " << round;
    taken.insert(taken.end(), hooked.begin(), hooked.end());
    // Arrival order across the two routes is not fixed; sorted lists still differ if an item is
    // lost or doubled.
    std::ranges::sort(taken);
    std::ranges::sort(all);
    EXPECT_EQ(taken, all) << "round " << round;
  }
}

}  // namespace
