#pragma once

// The work one browse does for what it hears: each announced service is resolved, then the
// address records of its host are collected, and only then is it reported. Anyone on the network
// can announce services, so every stage is capped per browse: resolvers and address lookups
// running at once, and the services waiting for one of them. Past the caps an announcement is
// ignored for the rest of the browse. The responder's side is behind `BrowseSteps` (Avahi in the
// program); everything here runs on the responder's thread.

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "live/net/mdns.h"

namespace live::net {

inline constexpr std::size_t kBrowseResolversMax = 16;
// Each lookup is two record browsers (A and AAAA).
inline constexpr std::size_t kBrowseAddressLookupsMax = 8;
// Announced services waiting for a resolver, and resolved ones waiting for a lookup, each.
inline constexpr std::size_t kBrowseWaitingMax = 64;

using BrowseStepId = std::uint64_t;

// A service instance as the service browser announced it.
struct AnnouncedService {
  int interface = 0;
  int protocol = 0;
  std::string name;
  std::string type;
  std::string domain;
};

// A resolved service and where its host's address records are to be looked up.
struct ResolvedHost {
  int interface = 0;
  int protocol = 0;
  std::string host;
  ResolvedService service;  // with the resolve's own address, when it gave one
};

// The responder's steps. A started step calls back into `BrowseWork` with its id, never from
// within its own start, until it is freed; `BrowseWork` frees every step it started, also when it
// goes first.
class BrowseSteps {
 public:
  virtual ~BrowseSteps() = default;
  virtual bool start_resolver(BrowseStepId id, const AnnouncedService& service) = 0;
  virtual void free_resolver(BrowseStepId id) = 0;
  // Starts the record browsers of the host; how many started (0 to 2). Each later calls
  // `records_done` once.
  virtual int start_address_lookup(BrowseStepId id, const ResolvedHost& host) = 0;
  virtual void free_address_lookup(BrowseStepId id) = 0;
};

class BrowseWork {
 public:
  using Report = std::function<void(ResolvedService)>;

  BrowseWork(BrowseSteps& steps, Report report) : steps_(steps), report_(std::move(report)) {}
  ~BrowseWork();
  BrowseWork(const BrowseWork&) = delete;
  BrowseWork& operator=(const BrowseWork&) = delete;

  void announced(AnnouncedService service);
  void resolved(BrowseStepId id, ResolvedHost host);
  void resolve_failed(BrowseStepId id);
  void address_found(BrowseStepId id, const boost::asio::ip::address& address);
  void records_done(BrowseStepId id);

  std::size_t resolvers() const { return resolving_.size(); }
  std::size_t address_lookups() const { return looking_up_.size(); }
  std::size_t waiting() const { return announced_.size() + resolved_.size(); }

 private:
  struct Lookup {
    ResolvedService service;
    int records_left = 0;
  };

  void start_what_fits();
  void finish_lookup(BrowseStepId id);

  BrowseSteps& steps_;
  Report report_;
  BrowseStepId next_id_ = 1;
  std::deque<AnnouncedService> announced_;
  std::deque<ResolvedHost> resolved_;
  std::set<BrowseStepId> resolving_;
  std::map<BrowseStepId, Lookup> looking_up_;
};

}  // namespace live::net
