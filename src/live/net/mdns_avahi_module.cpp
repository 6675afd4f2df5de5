// The mDNS responder behind `MdnsDaemon`: the system's Avahi daemon, reached through its client
// library. The client runs on an AvahiThreadedPoll, the responder's own thread; every call from
// another thread takes that poll's lock, and every callback runs on it with the lock held.
// Built as a module of its own (see util/module_loader.h): Avahi's client is loaded with it, when a
// session is first announced or looked up.
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/defs.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <new>
#include <type_traits>

#include "live/net/mdns_browse_work.h"
#include "live/net/mdns_daemon.h"
#include "util/ascii.h"
#include "util/module_loader.h"

namespace live::net {
namespace {

// Avahi names types and hosts without the root's trailing dot.
constexpr const char* kAvahiServiceType = "_qmorvane._tcp";

// Drops one trailing dot at most, so "box.local." becomes "box.local"; an empty name or one
// without the dot comes back unchanged.
std::string without_trailing_dot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return std::string(name);
}

// Deleter of the daemon's poll. As a member it runs after the daemon's destructor body, so the
// poll outlives the client built on it.
struct PollFree {
  void operator()(AvahiThreadedPoll* poll) const { avahi_threaded_poll_free(poll); }
};
struct StringListFree {
  void operator()(AvahiStringList* list) const { avahi_string_list_free(list); }
};
using StringListPtr = std::unique_ptr<AvahiStringList, StringListFree>;

// Holds the poll's lock for a scope. It is for threads other than the poll's own: callbacks
// already run with the lock held and it is not recursive, so taking it there, or twice on one
// thread, must not happen.
class PollLock {
 public:
  explicit PollLock(AvahiThreadedPoll* poll) : poll_(poll) { avahi_threaded_poll_lock(poll_); }
  ~PollLock() { avahi_threaded_poll_unlock(poll_); }
  PollLock(const PollLock&) = delete;
  PollLock& operator=(const PollLock&) = delete;

 private:
  AvahiThreadedPoll* poll_;
};

// Tells a missing key (none) from a key with no value (an empty string), since Avahi gives a null
// value for an entry without "=".
std::optional<std::string> txt_value(AvahiStringList* txt, const char* key) {
  AvahiStringList* item = avahi_string_list_find(txt, key);
  if (item == nullptr) return std::nullopt;
  char* k = nullptr;
  char* v = nullptr;
  size_t size = 0;
  if (avahi_string_list_get_pair(item, &k, &v, &size) < 0) return std::nullopt;
  std::string value = v != nullptr ? std::string(v, size) : std::string{};
  // Avahi allocated both strings, so its own free function releases them, after the value has been
  // copied out.
  avahi_free(k);
  avahi_free(v);
  return value;
}

// Avahi keeps addresses in network byte order, which is also the order of Asio's byte arrays, so
// the bytes are copied without swapping. Any other protocol gives none.
std::optional<boost::asio::ip::address> address_of(const AvahiAddress& a) {
  if (a.proto == AVAHI_PROTO_INET) {
    boost::asio::ip::address_v4::bytes_type bytes{};
    std::memcpy(bytes.data(), &a.data.ipv4.address, bytes.size());
    return boost::asio::ip::address_v4(bytes);
  }
  if (a.proto == AVAHI_PROTO_INET6) {
    boost::asio::ip::address_v6::bytes_type bytes{};
    std::memcpy(bytes.data(), a.data.ipv6.address, bytes.size());
    return boost::asio::ip::address_v6(bytes);
  }
  return std::nullopt;
}

class AvahiDaemon;

// One browse of the service type, on Avahi's service browser, resolvers and record browsers (a
// resolve yields a single address, so every address record of the resolved host is collected from
// the responder's cache); `BrowseWork` decides which of them run.
class AvahiBrowse final : public BrowseEvents, private BrowseSteps {
 public:
  // Touches nothing of Avahi yet; `start` does that and must run under the poll lock, before any
  // event can arrive.
  AvahiBrowse(std::shared_ptr<AvahiDaemon> daemon, AvahiThreadedPoll* poll)
      : daemon_(std::move(daemon)), poll_(poll) {}
  ~AvahiBrowse() override;

  bool start(AvahiClient* client);
  std::optional<ResolvedService> next(std::chrono::steady_clock::time_point deadline) override;

 private:
  // What Avahi runs for one step of `BrowseWork`; its address is the callbacks' user data.
  struct Step {
    AvahiBrowse* owner = nullptr;
    BrowseStepId id = 0;
    // A step uses either the resolver or the two record browsers; the pointers it does not use
    // stay null.
    AvahiServiceResolver* resolver = nullptr;
    AvahiRecordBrowser* v4 = nullptr;
    AvahiRecordBrowser* v6 = nullptr;
    // Set at a record browser's first end-of-data event, so that later ones from the same browser
    // are not counted again.
    bool v4_done = false;
    bool v6_done = false;
  };

  bool start_resolver(BrowseStepId id, const AnnouncedService& service) override;
  void free_resolver(BrowseStepId id) override;
  int start_address_lookup(BrowseStepId id, const ResolvedHost& host) override;
  void free_address_lookup(BrowseStepId id) override;
  Step& new_step(BrowseStepId id);

  static void on_service(AvahiServiceBrowser*, AvahiIfIndex iface, AvahiProtocol proto,
                         AvahiBrowserEvent event, const char* name, const char* type,
                         const char* domain, AvahiLookupResultFlags, void* self);
  static void on_resolved(AvahiServiceResolver*, AvahiIfIndex iface, AvahiProtocol proto,
                          AvahiResolverEvent event, const char* name, const char* type,
                          const char* domain, const char* host, const AvahiAddress* address,
                          uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags, void* step);
  static void on_record(AvahiRecordBrowser* browser, AvahiIfIndex, AvahiProtocol,
                        AvahiBrowserEvent event, const char*, uint16_t, uint16_t type,
                        const void* rdata, size_t size, AvahiLookupResultFlags, void* step);

  void found(ResolvedService service);
  void end();

  std::shared_ptr<AvahiDaemon> daemon_;  // keeps the client alive while browsers exist
  // Owned by the daemon, which `daemon_` keeps alive.
  AvahiThreadedPoll* poll_;
  AvahiClient* client_ = nullptr;
  // Owned by the poll thread's lock.
  AvahiServiceBrowser* browser_ = nullptr;
  // Each step is a heap object of its own, so the address given to Avahi stays valid while other
  // steps come and go.
  std::map<BrowseStepId, std::unique_ptr<Step>> steps_;
  // Optional so that it can be built in `start` and torn down in the destructor while the poll
  // lock is held.
  std::optional<BrowseWork> work_;

  // Guards `found_` and `ended_`, which the poll thread writes and the caller of `next` reads. It
  // is taken inside the poll lock on the writing side and alone on the reading side, so the two
  // cannot deadlock.
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<ResolvedService> found_;
  bool ended_ = false;
};

class AvahiDaemon final : public MdnsDaemon, public std::enable_shared_from_this<AvahiDaemon> {
 public:
  // Builds the poll, then the client, then starts the thread. The client is made before the thread
  // runs, so no lock is needed here. On an early return the shared pointer destroys the half-built
  // daemon, whose destructor copes with whatever is still missing.
  static std::expected<std::shared_ptr<MdnsDaemon>, std::string> start() {
    // Held by a shared pointer from the start because `browse` calls `shared_from_this`; the
    // private constructor rules out `make_shared`.
    auto daemon = std::shared_ptr<AvahiDaemon>(new AvahiDaemon());
    daemon->poll_.reset(avahi_threaded_poll_new());
    if (!daemon->poll_) return std::unexpected(std::string(avahi_strerror(AVAHI_ERR_NO_MEMORY)));
    int error = 0;
    // Without the no-fail flag, Avahi refuses the client when its daemon is not running, instead
    // of waiting for it. `on_client` can already be called inside this call, before `client_` is
    // assigned, so it must rely on its user data alone.
    daemon->client_ =
        avahi_client_new(avahi_threaded_poll_get(daemon->poll_.get()), AvahiClientFlags{},
                         &AvahiDaemon::on_client, daemon.get(), &error);
    if (daemon->client_ == nullptr) return std::unexpected(std::string(avahi_strerror(error)));
    if (avahi_threaded_poll_start(daemon->poll_.get()) < 0)
      return std::unexpected(std::string(avahi_strerror(AVAHI_ERR_FAILURE)));
    // Tells the destructor that there is a thread to stop; it stays false on every failed start.
    daemon->running_ = true;
    return daemon;
  }

  // Must not run on the poll thread or with the poll lock held, since stopping joins that thread.
  ~AvahiDaemon() override {
    // The poll thread is stopped first, so no callback runs while the client goes.
    if (running_) avahi_threaded_poll_stop(poll_.get());
    // Groups belong to the client and go before it. With the thread stopped, no lock is needed.
    for (auto& [name, group] : groups_) avahi_entry_group_free(group);
    if (client_ != nullptr) avahi_client_free(client_);
  }

  // Puts the addresses and the service into one entry group, which is published as a whole by the
  // commit. Success means that the responder took the entries; a name collision shows up only
  // later, in `on_group`.
  std::expected<void, std::string> register_service(const ServiceDescription& service) override {
    PollLock lock(poll_.get());
    if (failed_) return std::unexpected(std::string(avahi_strerror(AVAHI_ERR_DISCONNECTED)));
    // A new name creates a null entry here, which is filled in below or erased again if no group
    // can be made. Map references stay valid when other entries are added.
    AvahiEntryGroup*& group = groups_[util::ascii_lowercase(service.full_name())];
    if (group == nullptr) {
      group = avahi_entry_group_new(client_, &AvahiDaemon::on_group, nullptr);
      if (group == nullptr) {
        groups_.erase(util::ascii_lowercase(service.full_name()));
        return std::unexpected(client_error());
      }
    } else {
      // A repeat announcement replaces the earlier one, host name and addresses included.
      avahi_entry_group_reset(group);
    }
    // Empties the group so that no partly filled one lingers. The group itself stays in `groups_`,
    // to be reused by the next registration of the name or freed by `unregister`.
    auto refused = [&](int code) {
      avahi_entry_group_reset(group);
      return std::unexpected(std::string(avahi_strerror(code)));
    };
    const std::string host = without_trailing_dot(service.host_name);
    // Each address is published under the session's own host name, which the service entry below
    // then points to.
    for (const std::string& text : service.addresses) {
      AvahiAddress address{};
      if (avahi_address_parse(text.c_str(), AVAHI_PROTO_UNSPEC, &address) == nullptr)
        return refused(AVAHI_ERR_INVALID_ADDRESS);
      // No reverse entries: several sessions' host names share the machine's addresses.
      const int r = avahi_entry_group_add_address(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                  AVAHI_PUBLISH_NO_REVERSE, host.c_str(), &address);
      if (r < 0) return refused(r);
    }
    StringListPtr txt;
    // Each call takes over the list and returns its new head, hence the release and reset. The
    // list starts as null, which is Avahi's empty list.
    for (const auto& [key, value] : service.txt)
      txt.reset(avahi_string_list_add_pair(txt.release(), key.c_str(), value.c_str()));
    // The null domain means the responder's default one. The host is given explicitly because the
    // service would otherwise point to the machine's own host name.
    int r = avahi_entry_group_add_service_strlst(
        group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags{}, service.instance.c_str(),
        kAvahiServiceType, nullptr, host.c_str(), service.port, txt.get());
    if (r < 0) return refused(r);
    // Nothing is announced before this call.
    r = avahi_entry_group_commit(group);
    if (r < 0) return refused(r);
    return {};
  }

  // Freeing the group withdraws its records. An unknown name is ignored, and a group already
  // emptied by a refusal or a collision is freed here as well.
  void unregister(std::string_view full_name) override {
    PollLock lock(poll_.get());
    const auto it = groups_.find(util::ascii_lowercase(full_name));
    if (it == groups_.end()) return;
    avahi_entry_group_free(it->second);
    groups_.erase(it);
  }

  std::expected<std::unique_ptr<BrowseEvents>, std::string> browse() override {
    // Declared before the lock so that it is destroyed after it: on an error return the lock is
    // released first, and the browse's destructor can then take it itself.
    auto events = std::make_unique<AvahiBrowse>(shared_from_this(), poll_.get());
    PollLock lock(poll_.get());
    if (failed_) return std::unexpected(std::string(avahi_strerror(AVAHI_ERR_DISCONNECTED)));
    if (!events->start(client_)) return std::unexpected(client_error());
    return events;
  }

  bool failed() const override { return failed_; }

 private:
  AvahiDaemon() = default;

  // Reads the client's last error, so call it under the poll lock and before another Avahi call
  // can change it.
  std::string client_error() const { return avahi_strerror(avahi_client_errno(client_)); }

  // Only the failure state matters. The flag is never cleared: this daemon then refuses new
  // registrations and browses, and `MdnsSlot` replaces it.
  static void on_client(AvahiClient*, AvahiClientState state, void* self) {
    if (state == AVAHI_CLIENT_FAILURE) static_cast<AvahiDaemon*>(self)->failed_ = true;
  }

  // Runs on the poll thread. The emptied group stays in `groups_`, so announcing the same name
  // again reuses it.
  static void on_group(AvahiEntryGroup* group, AvahiEntryGroupState state, void*) {
    // A name another host already uses counts as withdrawn: an announcement is never renamed.
    if (state == AVAHI_ENTRY_GROUP_COLLISION || state == AVAHI_ENTRY_GROUP_FAILURE)
      avahi_entry_group_reset(group);
  }

  std::unique_ptr<AvahiThreadedPoll, PollFree> poll_;
  AvahiClient* client_ = nullptr;
  bool running_ = false;
  // Atomic because `failed()` reads it without the poll lock.
  std::atomic<bool> failed_{false};
  // One entry group per full name (lower-cased), under the poll lock.
  std::map<std::string, AvahiEntryGroup*> groups_;
};

// The lock lasts only for this body. `daemon_` is released after it, so if this was the last
// reference, the daemon stops its thread with the lock free.
AvahiBrowse::~AvahiBrowse() {
  PollLock lock(poll_);
  // Done here rather than left to member destruction, because freeing the steps calls back into
  // this object and needs the lock.
  work_.reset();  // frees every step still running
  if (browser_ != nullptr) avahi_service_browser_free(browser_);
}

// Under the poll lock, which the daemon holds.
bool AvahiBrowse::start(AvahiClient* client) {
  // Set before anything can start a step, since resolvers and record browsers are created on it.
  client_ = client;
  // Built before the browser, whose callbacks go straight to it. The cast is made here because
  // `BrowseSteps` is a private base, which the optional could not convert to by itself.
  work_.emplace(static_cast<BrowseSteps&>(*this),
                [this](ResolvedService service) { found(std::move(service)); });
  browser_ =
      avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, kAvahiServiceType,
                                nullptr, AvahiLookupFlags{}, &AvahiBrowse::on_service, this);
  return browser_ != nullptr;
}

// Waits on `mutex_` and not on the poll lock, so a waiting reader never holds up the callbacks.
// Services already queued are still handed out after browsing ended or the deadline passed; none
// comes back only when the queue is empty.
std::optional<ResolvedService> AvahiBrowse::next(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  ready_.wait_until(lock, deadline, [&] { return !found_.empty() || ended_; });
  if (found_.empty()) return std::nullopt;
  ResolvedService service = std::move(found_.front());
  found_.pop_front();
  return service;
}

// Called by `BrowseWork` on the poll thread when a service is complete; hands it to the thread
// waiting in `next`.
void AvahiBrowse::found(ResolvedService service) {
  {
    std::lock_guard lock(mutex_);
    found_.push_back(std::move(service));
  }
  ready_.notify_all();
}

void AvahiBrowse::end() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  ready_.notify_all();
}

AvahiBrowse::Step& AvahiBrowse::new_step(BrowseStepId id) {
  auto& step = steps_[id];
  step = std::make_unique<Step>();
  step->owner = this;
  step->id = id;
  return *step;
}

// A failed start removes its step at once, because `BrowseWork` does not keep the id and so would
// never free it.
bool AvahiBrowse::start_resolver(BrowseStepId id, const AnnouncedService& service) {
  Step& step = new_step(id);
  step.resolver =
      avahi_service_resolver_new(client_, service.interface, service.protocol, service.name.c_str(),
                                 service.type.c_str(), service.domain.c_str(), AVAHI_PROTO_UNSPEC,
                                 AvahiLookupFlags{}, &AvahiBrowse::on_resolved, &step);
  if (step.resolver != nullptr) return true;
  steps_.erase(id);
  return false;
}

// Called from the resolver's own callback too, through `resolved` and `resolve_failed`. The Avahi
// object goes before the step that it holds as user data.
void AvahiBrowse::free_resolver(BrowseStepId id) {
  const auto it = steps_.find(id);
  if (it == steps_.end()) return;
  if (it->second->resolver != nullptr) avahi_service_resolver_free(it->second->resolver);
  steps_.erase(it);
}

// A record browser asks for one record type, so IPv4 and IPv6 need one each; either may fail
// without stopping the other.
int AvahiBrowse::start_address_lookup(BrowseStepId id, const ResolvedHost& host) {
  Step& step = new_step(id);
  step.v4 = avahi_record_browser_new(client_, host.interface, host.protocol, host.host.c_str(),
                                     AVAHI_DNS_CLASS_IN, AVAHI_DNS_TYPE_A, AvahiLookupFlags{},
                                     &AvahiBrowse::on_record, &step);
  step.v6 = avahi_record_browser_new(client_, host.interface, host.protocol, host.host.c_str(),
                                     AVAHI_DNS_CLASS_IN, AVAHI_DNS_TYPE_AAAA, AvahiLookupFlags{},
                                     &AvahiBrowse::on_record, &step);
  // The count is the number of `records_done` calls to expect. On 0 the step stays in `steps_`,
  // and `BrowseWork` removes it through `free_address_lookup`.
  return (step.v4 != nullptr ? 1 : 0) + (step.v6 != nullptr ? 1 : 0);
}

void AvahiBrowse::free_address_lookup(BrowseStepId id) {
  const auto it = steps_.find(id);
  if (it == steps_.end()) return;
  if (it->second->v4 != nullptr) avahi_record_browser_free(it->second->v4);
  if (it->second->v6 != nullptr) avahi_record_browser_free(it->second->v6);
  steps_.erase(it);
}

// A failure ends the browse for the reader; removals and end-of-cache events are ignored. An
// instance seen on several interfaces or protocols is announced once for each, and each one is
// resolved separately.
void AvahiBrowse::on_service(AvahiServiceBrowser*, AvahiIfIndex iface, AvahiProtocol proto,
                             AvahiBrowserEvent event, const char* name, const char* type,
                             const char* domain, AvahiLookupResultFlags, void* self) {
  auto* browse = static_cast<AvahiBrowse*>(self);
  if (event == AVAHI_BROWSER_FAILURE) return browse->end();
  if (event != AVAHI_BROWSER_NEW) return;
  // The strings are copied here, as Avahi's pointers last only for the callback.
  browse->work_->announced({iface, proto, name, type, domain});
}

// The step may be freed by the call into the work: nothing of it is used after that.
void AvahiBrowse::on_resolved(AvahiServiceResolver*, AvahiIfIndex iface, AvahiProtocol proto,
                              AvahiResolverEvent event, const char* name, const char* type,
                              const char* domain, const char* host, const AvahiAddress* address,
                              uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags,
                              void* step) {
  const auto& s = *static_cast<Step*>(step);
  BrowseWork& work = *s.owner->work_;
  // Checked first, since host, address and TXT data are only given with a found event.
  if (event != AVAHI_RESOLVER_FOUND) return work.resolve_failed(s.id);
  ResolvedHost resolved{iface, proto, host, {}};
  // Joins Avahi's parts and adds the root's dot: "abc", "_qmorvane._tcp" and "local" give
  // "abc._qmorvane._tcp.local.".
  resolved.service.full_name = std::string(name) + "." + type + "." + domain + ".";
  resolved.service.port = port;
  resolved.service.app = txt_value(txt, kAppTxtKey.data());
  // Kept as the first address, so the service has one even if no record browser starts.
  if (address != nullptr)
    if (auto a = address_of(*address)) resolved.service.addresses.push_back(*a);
  work.resolved(s.id, std::move(resolved));
}

void AvahiBrowse::on_record(AvahiRecordBrowser* browser, AvahiIfIndex, AvahiProtocol,
                            AvahiBrowserEvent event, const char*, uint16_t, uint16_t type,
                            const void* rdata, size_t size, AvahiLookupResultFlags, void* step) {
  auto& s = *static_cast<Step*>(step);
  BrowseWork& work = *s.owner->work_;
  if (event == AVAHI_BROWSER_NEW) {
    // The record data comes from the network, so its size must match the type exactly before the
    // fixed-size copy.
    if (type == AVAHI_DNS_TYPE_A && size == 4) {
      boost::asio::ip::address_v4::bytes_type bytes{};
      std::memcpy(bytes.data(), rdata, 4);
      work.address_found(s.id, boost::asio::ip::address_v4(bytes));
    } else if (type == AVAHI_DNS_TYPE_AAAA && size == 16) {
      boost::asio::ip::address_v6::bytes_type bytes{};
      std::memcpy(bytes.data(), rdata, 16);
      work.address_found(s.id, boost::asio::ip::address_v6(bytes));
    }
    return;
  }
  // What the responder has cached is all reported once the cache is exhausted; the resolve has
  // just filled it, so waiting for a fresh query would only delay the answer.
  if (event == AVAHI_BROWSER_CACHE_EXHAUSTED || event == AVAHI_BROWSER_ALL_FOR_NOW ||
      event == AVAHI_BROWSER_FAILURE) {
    // One browser can send both cache-exhausted and all-for-now, but `records_left` counts
    // browsers, so only the first of these events may pass on.
    bool& done = browser == s.v4 ? s.v4_done : s.v6_done;
    if (done) return;
    done = true;
    // The last use of the step: the final count frees it.
    work.records_done(s.id);
  }
}

}  // namespace

}  // namespace live::net

// Looked up by name in the loaded module, hence the plain exported function. An allocation failure
// becomes an error text instead of crossing the module boundary.
QM_MODULE_EXPORT void qm_mdns_start(
    std::expected<std::shared_ptr<live::net::MdnsDaemon>, std::string>& out) {
  try {
    out = live::net::AvahiDaemon::start();
  } catch (const std::bad_alloc&) {
    out = std::unexpected("out of memory");
  }
}
// A lookup by name checks no types, so the signature is tied to the one the loader casts to at
// build time.
static_assert(std::is_same_v<decltype(&qm_mdns_start), live::net::MdnsStartFn*>);
