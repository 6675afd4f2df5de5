// The mDNS responder behind `MdnsDaemon`: the system's Avahi daemon, reached through its client
// library. The client runs on an AvahiThreadedPoll, the responder's own thread; every call from
// another thread takes that poll's lock, and every callback runs on it with the lock held.
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/defs.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>

#include "live/net/mdns_daemon.h"
#include "util/ascii.h"

namespace live::net {
namespace {

// Avahi names types and hosts without the root's trailing dot.
constexpr const char* kAvahiServiceType = "_qmorvane._tcp";

std::string without_trailing_dot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return std::string(name);
}

struct PollFree {
  void operator()(AvahiThreadedPoll* poll) const { avahi_threaded_poll_free(poll); }
};
struct StringListFree {
  void operator()(AvahiStringList* list) const { avahi_string_list_free(list); }
};
using StringListPtr = std::unique_ptr<AvahiStringList, StringListFree>;

// Holds the poll's lock for a scope. It must not be used inside a callback, which already runs
// with the lock held, nor kept while the poll thread is being stopped, since that thread needs the
// lock to finish.
class PollLock {
 public:
  explicit PollLock(AvahiThreadedPoll* poll) : poll_(poll) { avahi_threaded_poll_lock(poll_); }
  ~PollLock() { avahi_threaded_poll_unlock(poll_); }
  PollLock(const PollLock&) = delete;
  PollLock& operator=(const PollLock&) = delete;

 private:
  AvahiThreadedPoll* poll_;
};

// Gives nullopt when the key is missing or its entry can't be split, but an empty string when the
// key stands without a value. The split allocates both strings, which have to go back through
// avahi_free.
std::optional<std::string> txt_value(AvahiStringList* txt, const char* key) {
  AvahiStringList* item = avahi_string_list_find(txt, key);
  if (item == nullptr) return std::nullopt;
  char* k = nullptr;
  char* v = nullptr;
  size_t size = 0;
  if (avahi_string_list_get_pair(item, &k, &v, &size) < 0) return std::nullopt;
  std::string value = v != nullptr ? std::string(v, size) : std::string{};
  avahi_free(k);
  avahi_free(v);
  return value;
}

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

// One browse of the service type. Found services are resolved, then every address record of the
// resolved host is collected from the responder's cache (a resolve yields a single address), and
// only then is the service reported.
class AvahiBrowse final : public BrowseEvents {
 public:
  AvahiBrowse(std::shared_ptr<AvahiDaemon> daemon, AvahiThreadedPoll* poll)
      : daemon_(std::move(daemon)), poll_(poll) {}
  ~AvahiBrowse() override;

  bool start(AvahiClient* client);
  std::optional<ResolvedService> next(std::chrono::steady_clock::time_point deadline) override;

 private:
  // A resolved service whose address records are still being collected.
  struct Pending {
    AvahiBrowse* owner = nullptr;
    ResolvedService service;
    AvahiRecordBrowser* v4 = nullptr;
    AvahiRecordBrowser* v6 = nullptr;
    bool v4_done = false;
    bool v6_done = false;
    bool reported = false;
  };

  static void on_service(AvahiServiceBrowser*, AvahiIfIndex iface, AvahiProtocol proto,
                         AvahiBrowserEvent event, const char* name, const char* type,
                         const char* domain, AvahiLookupResultFlags, void* self);
  static void on_resolved(AvahiServiceResolver*, AvahiIfIndex iface, AvahiProtocol proto,
                          AvahiResolverEvent event, const char* name, const char* type,
                          const char* domain, const char* host, const AvahiAddress* address,
                          uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags, void* self);
  static void on_record(AvahiRecordBrowser* browser, AvahiIfIndex, AvahiProtocol,
                        AvahiBrowserEvent event, const char*, uint16_t, uint16_t type,
                        const void* rdata, size_t size, AvahiLookupResultFlags, void* pending);

  void report_if_complete(Pending& pending);
  void end();

  std::shared_ptr<AvahiDaemon> daemon_;  // keeps the client alive while browsers exist
  AvahiThreadedPoll* poll_;
  AvahiClient* client_ = nullptr;
  // Owned by the poll thread's lock.
  AvahiServiceBrowser* browser_ = nullptr;
  std::vector<AvahiServiceResolver*> resolvers_;
  // A list because each record browser holds a pointer to its Pending, which must stay put as more
  // are added.
  std::list<Pending> pending_;

  // Guards found_ and ended_ only. Callbacks take it while holding the poll lock, so code holding
  // it must not wait for the poll lock.
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<ResolvedService> found_;
  bool ended_ = false;
};

class AvahiDaemon final : public MdnsDaemon, public std::enable_shared_from_this<AvahiDaemon> {
 public:
  static std::expected<std::shared_ptr<MdnsDaemon>, std::string> start() {
    auto daemon = std::shared_ptr<AvahiDaemon>(new AvahiDaemon());
    daemon->poll_.reset(avahi_threaded_poll_new());
    if (!daemon->poll_) return std::unexpected(std::string(avahi_strerror(AVAHI_ERR_NO_MEMORY)));
    int error = 0;
    // The state callback can run before this call returns, while client_ is still null, so
    // on_client touches failed_ only.
    daemon->client_ =
        avahi_client_new(avahi_threaded_poll_get(daemon->poll_.get()), AvahiClientFlags{},
                         &AvahiDaemon::on_client, daemon.get(), &error);
    if (daemon->client_ == nullptr) return std::unexpected(std::string(avahi_strerror(error)));
    if (avahi_threaded_poll_start(daemon->poll_.get()) < 0)
      return std::unexpected(std::string(avahi_strerror(AVAHI_ERR_FAILURE)));
    // Set only after the thread has started, so on the early returns above the destructor doesn't
    // stop a thread that never ran.
    daemon->running_ = true;
    return daemon;
  }

  ~AvahiDaemon() override {
    // The poll thread is stopped first, so no callback runs while the client goes.
    if (running_) avahi_threaded_poll_stop(poll_.get());
    // Groups belong to the client and go before it. The client still uses the poll, which goes
    // last, when poll_ is destroyed after this body.
    for (auto& [name, group] : groups_) avahi_entry_group_free(group);
    if (client_ != nullptr) avahi_client_free(client_);
  }

  std::expected<void, std::string> register_service(const ServiceDescription& service) override {
    PollLock lock(poll_.get());
    if (failed_) return std::unexpected(std::string(avahi_strerror(AVAHI_ERR_DISCONNECTED)));
    // A reference into the map, so assigning to it stores the new group. The lower-cased key makes
    // names differing only in ASCII case share one group.
    AvahiEntryGroup*& group = groups_[util::ascii_lowercase(service.full_name())];
    if (group == nullptr) {
      group = avahi_entry_group_new(client_, &AvahiDaemon::on_group, nullptr);
      if (group == nullptr) {
        // Otherwise a null group would stay in the map, and unregister or the destructor would try
        // to free it.
        groups_.erase(util::ascii_lowercase(service.full_name()));
        return std::unexpected(client_error());
      }
    } else {
      // A repeat announcement replaces the earlier one, host name and addresses included.
      avahi_entry_group_reset(group);
    }
    // Drops the records already added, so a refused announcement leaves nothing half-built. The
    // empty group stays in the map for the next call to reuse.
    auto refused = [&](int code) {
      avahi_entry_group_reset(group);
      return std::unexpected(std::string(avahi_strerror(code)));
    };
    const std::string host = without_trailing_dot(service.host_name);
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
    // Each call puts a pair in front of the list and returns the new head, which owns the rest.
    // The old head is released first, or reset would free nodes still in use.
    for (const auto& [key, value] : service.txt)
      txt.reset(avahi_string_list_add_pair(txt.release(), key.c_str(), value.c_str()));
    int r = avahi_entry_group_add_service_strlst(
        group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags{}, service.instance.c_str(),
        kAvahiServiceType, nullptr, host.c_str(), service.port, txt.get());
    if (r < 0) return refused(r);
    // The records go out only with the commit. Its success means they were accepted, not that the
    // name is free: a collision is found later and reaches on_group, not the caller.
    r = avahi_entry_group_commit(group);
    if (r < 0) return refused(r);
    return {};
  }

  // Freeing the group withdraws its records. An unknown name is ignored, so a second call for the
  // same name does nothing.
  void unregister(std::string_view full_name) override {
    PollLock lock(poll_.get());
    const auto it = groups_.find(util::ascii_lowercase(full_name));
    if (it == groups_.end()) return;
    avahi_entry_group_free(it->second);
    groups_.erase(it);
  }

  std::expected<std::unique_ptr<BrowseEvents>, std::string> browse() override {
    // Created before the lock so that it is destroyed after it: on a failed return ~AvahiBrowse
    // takes the same lock, and would block if it were still held here.
    auto events = std::make_unique<AvahiBrowse>(shared_from_this(), poll_.get());
    PollLock lock(poll_.get());
    if (failed_) return std::unexpected(std::string(avahi_strerror(AVAHI_ERR_DISCONNECTED)));
    // client_error() reads the client's last error, so it has to run before the lock is released.
    if (!events->start(client_)) return std::unexpected(client_error());
    return events;
  }

  bool failed() const override { return failed_; }

 private:
  AvahiDaemon() = default;

  std::string client_error() const { return avahi_strerror(avahi_client_errno(client_)); }

  // The flag is never cleared: MdnsSlot replaces the whole daemon on its next get_or_start().
  static void on_client(AvahiClient*, AvahiClientState state, void* self) {
    if (state == AVAHI_CLIENT_FAILURE) static_cast<AvahiDaemon*>(self)->failed_ = true;
  }

  static void on_group(AvahiEntryGroup* group, AvahiEntryGroupState state, void*) {
    // A name another host already uses counts as withdrawn: an announcement is never renamed.
    if (state == AVAHI_ENTRY_GROUP_COLLISION || state == AVAHI_ENTRY_GROUP_FAILURE)
      avahi_entry_group_reset(group);
  }

  std::unique_ptr<AvahiThreadedPoll, PollFree> poll_;
  AvahiClient* client_ = nullptr;
  bool running_ = false;
  // Atomic because failed() reads it without the poll lock.
  std::atomic<bool> failed_{false};
  // One entry group per full name (lower-cased), under the poll lock.
  std::map<std::string, AvahiEntryGroup*> groups_;
};

// With the lock held no callback is running, and a freed browser or resolver calls back no more,
// so pending_ can go afterwards. The lock is released before the members are destroyed: daemon_
// may be the last reference, and its destructor stops the poll thread, which needs that lock.
AvahiBrowse::~AvahiBrowse() {
  PollLock lock(poll_);
  for (Pending& p : pending_) {
    if (p.v4 != nullptr) avahi_record_browser_free(p.v4);
    if (p.v6 != nullptr) avahi_record_browser_free(p.v6);
  }
  for (AvahiServiceResolver* r : resolvers_) avahi_service_resolver_free(r);
  if (browser_ != nullptr) avahi_service_browser_free(browser_);
}

bool AvahiBrowse::start(AvahiClient* client) {
  client_ = client;
  browser_ =
      avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, kAvahiServiceType,
                                nullptr, AvahiLookupFlags{}, &AvahiBrowse::on_service, this);
  return browser_ != nullptr;
}

// Waits on mutex_ alone, leaving the poll lock free so that callbacks can deliver. Queued services
// are handed out even after a failure or a passed deadline; nullopt means the queue was empty by
// then.
std::optional<ResolvedService> AvahiBrowse::next(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  ready_.wait_until(lock, deadline, [&] { return !found_.empty() || ended_; });
  if (found_.empty()) return std::nullopt;
  ResolvedService service = std::move(found_.front());
  found_.pop_front();
  return service;
}

// Wakes next() for good: ended_ is never reset, so once the queue is empty later calls return at
// once.
void AvahiBrowse::end() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  ready_.notify_all();
}

void AvahiBrowse::on_service(AvahiServiceBrowser*, AvahiIfIndex iface, AvahiProtocol proto,
                             AvahiBrowserEvent event, const char* name, const char* type,
                             const char* domain, AvahiLookupResultFlags, void* self) {
  auto* browse = static_cast<AvahiBrowse*>(self);
  if (event == AVAHI_BROWSER_FAILURE) return browse->end();
  if (event != AVAHI_BROWSER_NEW) return;
  // Resolves on the interface and protocol where the service was seen, so one service seen on two
  // interfaces can be reported twice. If no resolver can be created, the service is left out.
  AvahiServiceResolver* resolver = avahi_service_resolver_new(
      browse->client_, iface, proto, name, type, domain, AVAHI_PROTO_UNSPEC, AvahiLookupFlags{},
      &AvahiBrowse::on_resolved, browse);
  if (resolver != nullptr) browse->resolvers_.push_back(resolver);
}

void AvahiBrowse::on_resolved(AvahiServiceResolver*, AvahiIfIndex iface, AvahiProtocol proto,
                              AvahiResolverEvent event, const char* name, const char* type,
                              const char* domain, const char* host, const AvahiAddress* address,
                              uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags,
                              void* self) {
  if (event != AVAHI_RESOLVER_FOUND) return;
  auto* browse = static_cast<AvahiBrowse*>(self);
  Pending& p = browse->pending_.emplace_back();
  p.owner = browse;
  // Avahi gives the parts without the final dot: "demo", "_qmorvane._tcp" and "local" become
  // "demo._qmorvane._tcp.local.", the form full_name_of_tag builds.
  p.service.full_name = std::string(name) + "." + type + "." + domain + ".";
  p.service.port = port;
  p.service.app = txt_value(txt, kAppTxtKey.data());
  // The resolver's single address is kept as a start, so the service still has one if the record
  // browsers find nothing; on_record skips repeats.
  if (address != nullptr)
    if (auto a = address_of(*address)) p.service.addresses.push_back(*a);
  p.v4 =
      avahi_record_browser_new(browse->client_, iface, proto, host, AVAHI_DNS_CLASS_IN,
                               AVAHI_DNS_TYPE_A, AvahiLookupFlags{}, &AvahiBrowse::on_record, &p);
  p.v6 = avahi_record_browser_new(browse->client_, iface, proto, host, AVAHI_DNS_CLASS_IN,
                                  AVAHI_DNS_TYPE_AAAA, AvahiLookupFlags{}, &AvahiBrowse::on_record,
                                  &p);
  // A browser that couldn't be created counts as finished, or the service would never be reported.
  // If both are missing, the call below reports it at once with the resolver's address alone.
  p.v4_done = p.v4 == nullptr;
  p.v6_done = p.v6 == nullptr;
  browse->report_if_complete(p);
}

void AvahiBrowse::on_record(AvahiRecordBrowser* browser, AvahiIfIndex, AvahiProtocol,
                            AvahiBrowserEvent event, const char*, uint16_t, uint16_t type,
                            const void* rdata, size_t size, AvahiLookupResultFlags, void* pending) {
  auto& p = *static_cast<Pending*>(pending);
  if (event == AVAHI_BROWSER_NEW) {
    std::optional<boost::asio::ip::address> a;
    if (type == AVAHI_DNS_TYPE_A && size == 4) {
      boost::asio::ip::address_v4::bytes_type bytes{};
      std::memcpy(bytes.data(), rdata, 4);
      a = boost::asio::ip::address_v4(bytes);
    } else if (type == AVAHI_DNS_TYPE_AAAA && size == 16) {
      boost::asio::ip::address_v6::bytes_type bytes{};
      std::memcpy(bytes.data(), rdata, 16);
      a = boost::asio::ip::address_v6(bytes);
    }
    if (a && std::ranges::find(p.service.addresses, *a) == p.service.addresses.end())
      p.service.addresses.push_back(*a);
    return;
  }
  // What the responder has cached is all reported once the cache is exhausted; the resolve has
  // just filled it, so waiting for a fresh query would only delay the answer.
  if (event == AVAHI_BROWSER_CACHE_EXHAUSTED || event == AVAHI_BROWSER_ALL_FOR_NOW ||
      event == AVAHI_BROWSER_FAILURE) {
    if (browser == p.v4) p.v4_done = true;
    if (browser == p.v6) p.v6_done = true;
    p.owner->report_if_complete(p);
  }
}

// Queues the service when both families are finished. If the A browser ends first, nothing happens
// until the AAAA browser ends too; a later end signal from either finds `reported` set, so no
// second copy is queued.
void AvahiBrowse::report_if_complete(Pending& p) {
  if (p.reported || !p.v4_done || !p.v6_done) return;
  p.reported = true;
  {
    std::lock_guard lock(mutex_);
    found_.push_back(p.service);
  }
  ready_.notify_all();
}

}  // namespace

// The mutex is held while the factory runs, so two callers can't start two daemons. A failed
// daemon is dropped here but lives on while others hold it. If the start fails, the slot stays
// empty and the next call tries again.
std::expected<std::shared_ptr<MdnsDaemon>, std::string> MdnsSlot::get_or_start() {
  std::lock_guard lock(mutex_);
  if (daemon_ && !daemon_->failed()) return daemon_;
  daemon_.reset();
  auto started = factory_();
  if (!started) return std::unexpected(std::string(kMdnsErrorPrefix) + started.error());
  daemon_ = *started;
  return daemon_;
}

// Never starts a daemon: the result is null when the slot is empty, and may be a daemon that has
// failed.
std::shared_ptr<MdnsDaemon> MdnsSlot::existing() const {
  std::lock_guard lock(mutex_);
  return daemon_;
}

std::expected<std::shared_ptr<MdnsDaemon>, std::string> start_system_mdns_daemon() {
  return AvahiDaemon::start();
}

std::vector<std::string> lan_ipv4_addresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::vector<boost::asio::ip::address_v4> all;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    sockaddr_in sin{};
    std::memcpy(&sin, i->ifa_addr, sizeof sin);
    // address_v4 takes the number in host order: bytes 10, 0, 0, 1 become 0x0A000001.
    all.emplace_back(ntohl(sin.sin_addr.s_addr));
  }
  freeifaddrs(list);
  return lan_ipv4_addresses_of(all);
}

}  // namespace live::net
