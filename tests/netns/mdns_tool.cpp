// A small driver of the live mDNS code, run inside a network namespace by the netns tests. It
// reads one command per line on standard input and answers one line on standard output:
//   start                     "ok", or the daemon's "mdns: …" text
//   addrs                     the LAN IPv4 addresses as a JSON array
//   adv <tag> <port> <app>    "ok <full name>" or the advertise error
//   unadv <tag>               "ok"
//   browse <tag> <ms>         the browse answer's rows
// It ends at the end of its input.
#include <sodium.h>

#include <iostream>
#include <sstream>

#include "live/net/mdns_daemon.h"

namespace {

std::array<std::uint8_t, 4> random_bytes() {
  std::array<std::uint8_t, 4> out{};
  randombytes_buf(out.data(), out.size());
  return out;
}

std::string run(live::net::MdnsSlot& slot, const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  if (verb == "start") {
    auto daemon = slot.get_or_start();
    return daemon ? "ok" : daemon.error();
  }
  if (verb == "addrs") {
    nlohmann::json list = live::net::lan_ipv4_addresses();
    return list.dump();
  }
  if (verb == "adv") {
    std::string tag, app;
    unsigned port = 0;
    in >> tag >> port >> app;
    auto canonical = live::net::canonical_tag(tag, std::nullopt);
    if (!canonical) return std::string(canonical.error());
    auto done = live::net::announce(slot, {*canonical, static_cast<std::uint16_t>(port), app},
                                    live::net::lan_ipv4_addresses(), random_bytes());
    return done ? "ok " + *done : done.error();
  }
  if (verb == "unadv") {
    std::string tag;
    in >> tag;
    auto canonical = live::net::canonical_tag(tag, std::nullopt);
    if (!canonical) return std::string(canonical.error());
    if (auto daemon = slot.existing()) daemon->unregister(live::net::full_name_of_tag(*canonical));
    return "ok";
  }
  if (verb == "browse") {
    std::string tag;
    std::uint64_t ms = 0;
    in >> tag >> ms;
    auto canonical = live::net::canonical_tag(tag, std::nullopt);
    if (!canonical) return std::string(canonical.error());
    auto daemon = slot.get_or_start();
    if (!daemon) return daemon.error();
    auto events = (*daemon)->browse();
    if (!events) return "mdns: " + events.error();
    const auto deadline = std::chrono::steady_clock::now() + live::net::browse_wait(ms);
    const auto rows =
        live::net::first_rows_for(**events, live::net::full_name_of_tag(*canonical), deadline);
    return live::net::rows_json(rows);
  }
  return "unknown command";
}

}  // namespace

int main() {
  if (sodium_init() < 0) return 1;
  live::net::MdnsSlot slot(live::net::start_system_mdns_daemon);
  std::string line;
  while (std::getline(std::cin, line)) std::cout << run(slot, line) << std::endl;
  return 0;
}
