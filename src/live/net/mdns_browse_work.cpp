/*
 * Takes each accepted announcement through two capped stages, resolving and then address lookup,
 * and reports it when the second ends. A new arrival or a finished step leads to
 * `start_what_fits`, which gives free slots to waiting items. Running steps are known by id in
 * `resolving_` or `looking_up_`, and an event whose id is gone is dropped. There is no lock here,
 * so the caller must serialize the calls.
 */
#include "live/net/mdns_browse_work.h"

#include <algorithm>

namespace live::net {

BrowseWork::~BrowseWork() {
  for (const BrowseStepId id : resolving_) steps_.free_resolver(id);
  for (const auto& [id, lookup] : looking_up_) steps_.free_address_lookup(id);
}

void BrowseWork::announced(AnnouncedService service) {
  if (announced_.size() >= kBrowseWaitingMax) return;
  announced_.push_back(std::move(service));
  start_what_fits();
}

void BrowseWork::resolved(BrowseStepId id, ResolvedHost host) {
  if (resolving_.erase(id) == 0) return;
  // A resolver stays subscribed to changes: one answer is all a browse needs.
  steps_.free_resolver(id);
  if (resolved_.size() < kBrowseWaitingMax) resolved_.push_back(std::move(host));
  start_what_fits();
}

void BrowseWork::resolve_failed(BrowseStepId id) {
  if (resolving_.erase(id) == 0) return;
  steps_.free_resolver(id);
  start_what_fits();
}

void BrowseWork::address_found(BrowseStepId id, const boost::asio::ip::address& address) {
  const auto it = looking_up_.find(id);
  if (it == looking_up_.end()) return;
  auto& addresses = it->second.service.addresses;
  // The resolve's own address usually turns up again among the records, so duplicates are skipped.
  if (std::ranges::find(addresses, address) == addresses.end()) addresses.push_back(address);
}

void BrowseWork::records_done(BrowseStepId id) {
  const auto it = looking_up_.find(id);
  if (it == looking_up_.end()) return;
  // With two browsers the first call goes from 2 to 1 and returns; the second reaches 0 and
  // finishes.
  if (--it->second.records_left > 0) return;
  finish_lookup(id);
  start_what_fits();
}

void BrowseWork::finish_lookup(BrowseStepId id) {
  // Taken out first, so the service outlives the freed step.
  auto node = looking_up_.extract(id);
  steps_.free_address_lookup(id);
  report_(std::move(node.mapped().service));
}

void BrowseWork::start_what_fits() {
  while (!resolved_.empty() && looking_up_.size() < kBrowseAddressLookupsMax) {
    ResolvedHost host = std::move(resolved_.front());
    resolved_.pop_front();
    const BrowseStepId id = next_id_++;
    const int started = steps_.start_address_lookup(id, host);
    looking_up_[id] = {std::move(host.service), started};
    // No record browser: the resolve's own address is all there is.
    if (started <= 0) finish_lookup(id);
  }
  while (!announced_.empty() && resolving_.size() < kBrowseResolversMax) {
    AnnouncedService service = std::move(announced_.front());
    announced_.pop_front();
    const BrowseStepId id = next_id_++;
    // A resolver that fails to start drops its service unreported, and the loop tries the next.
    if (steps_.start_resolver(id, service)) resolving_.insert(id);
  }
}

}  // namespace live::net
