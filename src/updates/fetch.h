#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace updates {

// How the updater reaches the network. The default is the only form the program uses: https
// only (redirects too), certificates checked against the system's authorities.
struct FetchPolicy {
  // For test servers on this machine only: an authority file trusted instead of the system's,
  // and plain http to a loopback address.
  std::string ca_file;
  bool allow_loopback_http = false;
};

// Takes each piece of a body as it arrives; false stops the transfer.
using ChunkSink = std::function<bool(std::span<const std::uint8_t>)>;

// GETs `url` and streams its body to `sink`. A body longer than `max_bytes` is refused as soon as
// its announced length or its bytes so far show it; so is an error status. The error is a
// short English text for the "network: " and "install: " outcomes.
std::expected<void, std::string> fetch(const FetchPolicy& policy, std::string_view url,
                                       std::uint64_t max_bytes, const ChunkSink& sink);

// The whole body of a small document.
std::expected<std::string, std::string> fetch_text(const FetchPolicy& policy, std::string_view url,
                                                   std::size_t max_bytes);

}  // namespace updates
