#include "live/net/mdns_browse_work.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace live::net {
namespace {

using boost::asio::ip::make_address;

// The responder's side of a browse, announcing whatever the test says: counts the steps the
// browse keeps running.
class FakeAnnouncer final : public BrowseSteps {
 public:
  bool start_resolver(BrowseStepId id, const AnnouncedService& service) override {
    resolvers.insert(id);
    resolving[id] = service.name;
    most_resolvers = std::max(most_resolvers, resolvers.size());
    ++resolvers_started;
    return true;
  }
  void free_resolver(BrowseStepId id) override { resolvers.erase(id); }
  int start_address_lookup(BrowseStepId id, const ResolvedHost& host) override {
    lookups.insert(id);
    looking_up[id] = host.host;
    most_lookups = std::max(most_lookups, lookups.size());
    return 2;
  }
  void free_address_lookup(BrowseStepId id) override { lookups.erase(id); }

  // The running step that works on `name` (a service's name or a host).
  static BrowseStepId step_for(const std::map<BrowseStepId, std::string>& steps,
                               const std::set<BrowseStepId>& running, std::string_view name) {
    for (const auto& [id, n] : steps)
      if (n == name && running.contains(id)) return id;
    return 0;
  }

  std::set<BrowseStepId> resolvers;
  std::set<BrowseStepId> lookups;
  std::map<BrowseStepId, std::string> resolving;
  std::map<BrowseStepId, std::string> looking_up;
  std::size_t most_resolvers = 0;
  std::size_t most_lookups = 0;
  std::size_t resolvers_started = 0;
};

AnnouncedService announced(std::string name) {
  return {1, 0, std::move(name), "_qmorvane._tcp", "local"};
}

ResolvedHost resolved(const std::string& name, std::string host) {
  ResolvedHost r{1, 0, std::move(host), {}};
  r.service.full_name = name + "._qmorvane._tcp.local.";
  r.service.port = 4000;
  r.service.app = "board";
  return r;
}

TEST(BrowseWork, ReportsAServiceOnceBothAddressLookupsAreDone) {
  FakeAnnouncer announcer;
  std::vector<ResolvedService> reported;
  BrowseWork work(announcer, [&](ResolvedService s) { reported.push_back(std::move(s)); });
  work.announced(announced("AB"));
  const BrowseStepId resolver = *announcer.resolvers.begin();
  auto host = resolved("AB", "qmorvane-0000aaaa.local");
  host.service.addresses.push_back(make_address("192.168.1.20"));
  work.resolved(resolver, host);
  EXPECT_TRUE(announcer.resolvers.empty());  // one answer is enough
  const BrowseStepId lookup = *announcer.lookups.begin();
  work.address_found(lookup, make_address("192.168.1.20"));
  work.address_found(lookup, make_address("fd00::2"));
  work.records_done(lookup);
  EXPECT_TRUE(reported.empty());
  work.records_done(lookup);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].full_name, "AB._qmorvane._tcp.local.");
  EXPECT_EQ(reported[0].addresses, (std::vector<boost::asio::ip::address>{
                                       make_address("192.168.1.20"), make_address("fd00::2")}));
  EXPECT_TRUE(announcer.lookups.empty());
}

// Announcers that flood the network with instances, at each stage of the work.
TEST(BrowseWork, HostileAnnouncersCostBoundedWork) {
  constexpr int kFlood = 10'000;
  {
    // Instances whose resolvers never answer.
    FakeAnnouncer announcer;
    std::size_t reported = 0;
    {
      BrowseWork work(announcer, [&](ResolvedService) { ++reported; });
      for (int i = 0; i < kFlood; ++i) work.announced(announced("H" + std::to_string(i)));
      EXPECT_EQ(announcer.resolvers.size(), kBrowseResolversMax);
      EXPECT_LE(work.waiting(), kBrowseWaitingMax);
      // As resolvers give up, waiting instances take their place; nothing more was kept.
      while (!announcer.resolvers.empty()) work.resolve_failed(*announcer.resolvers.begin());
      EXPECT_EQ(announcer.resolvers_started, kBrowseResolversMax + kBrowseWaitingMax);
    }
    EXPECT_EQ(reported, 0u);
  }
  {
    // Instances that resolve at once, to hosts whose address records never end.
    FakeAnnouncer announcer;
    {
      BrowseWork work(announcer, [](ResolvedService) {});
      for (int i = 0; i < kFlood; ++i) {
        const std::string name = "H" + std::to_string(i);
        work.announced(announced(name));
        if (const auto id = FakeAnnouncer::step_for(announcer.resolving, announcer.resolvers, name))
          work.resolved(id, resolved(name, name + ".local"));
      }
      EXPECT_EQ(announcer.most_resolvers, 1u);
      EXPECT_EQ(announcer.lookups.size(), kBrowseAddressLookupsMax);
      EXPECT_LE(work.waiting(), 2 * kBrowseWaitingMax);
    }
    // The browse's end frees every step it started.
    EXPECT_TRUE(announcer.lookups.empty());
    EXPECT_TRUE(announcer.resolvers.empty());
  }
}

}  // namespace
}  // namespace live::net
