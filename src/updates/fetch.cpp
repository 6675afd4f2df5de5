/*
 * Streams an HTTP body to a sink under limits on its size and on stalling, and turns each way a
 * transfer can fail into a short text. fetch does the work, and fetch_text calls it with a sink
 * that fills a string. A sink may already have taken part of a body when an error comes back, so
 * what it stored counts only after success.
 */
#include "updates/fetch.h"

#include "net/http_client.h"
#include "util/url.h"

namespace updates {
namespace {

constexpr std::chrono::seconds kConnectLimit{30};
// A transfer slower than one byte a second for a minute is given up, so a stalled server cannot
// keep a check busy for ever.
constexpr std::chrono::seconds kStallLimit{60};

bool is_loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "[::1]" || host == "localhost";
}

// Plain http needs both the policy's flag and a loopback host; any other scheme is refused
// whatever the policy says.
std::expected<void, std::string> check_address(const FetchPolicy& policy, std::string_view url) {
  auto parsed = util::parse_url(url);
  if (!parsed || !parsed->has_host) return std::unexpected(std::string("bad address"));
  if (parsed->scheme == "https") return {};
  if (policy.allow_loopback_http && parsed->scheme == "http" && is_loopback_host(parsed->host))
    return {};
  return std::unexpected(std::string("only https addresses are fetched"));
}

}  // namespace

std::expected<void, std::string> fetch(const FetchPolicy& policy, std::string_view url,
                                       std::uint64_t max_bytes, const ChunkSink& sink) {
  if (auto ok = check_address(policy, url); !ok) return ok;
  net::HttpLimits limits;
  limits.user_agent = "quillmar-desktop/" QM_VERSION;
  // A limit on the whole transfer would cut off a large package on a slow line: 2 GiB at 1 MiB a
  // second takes 2048 seconds. Only connecting and stalling are timed.
  limits.time_limit.reset();
  limits.connect_limit = kConnectLimit;
  limits.stall_limit = kStallLimit;
  limits.max_body = max_bytes;
  limits.ca_file = policy.ca_file;
  // Redirects are followed inside the client, where check_address does not see them, so the client
  // is given the allowed schemes as well.
  limits.protocols = policy.allow_loopback_http ? "http,https" : "https";
  limits.redirects = net::Redirects::follow;

  std::string stop_reason;
  net::HttpRequest request;
  request.url = std::string(url);
  request.body_sink = [&](std::span<const std::uint8_t> bytes) {
    // An exception from the sink ends here instead of passing through the client; it stops the
    // transfer like a false result, but with its own text.
    try {
      if (sink(bytes)) return true;
      stop_reason = "the download was stopped";
    } catch (...) {
      stop_reason = "the download could not be stored";
    }
    return false;
  };
  const auto answer = net::perform(request, limits);
  if (!answer) return std::unexpected(answer.error());
  if (answer->body_stopped) return std::unexpected(stop_reason);
  if (answer->body_over_limit)
    return std::unexpected(std::string("the download is larger than announced"));
  if (answer->status >= 400)
    return std::unexpected("the server answered " + std::to_string(answer->status));
  return {};
}

std::expected<std::string, std::string> fetch_text(const FetchPolicy& policy, std::string_view url,
                                                   std::size_t max_bytes) {
  std::string body;
  // This sink never stops the transfer itself; the size is held by the max_bytes given to fetch.
  auto done = fetch(policy, url, max_bytes, [&](std::span<const std::uint8_t> bytes) {
    body.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return true;
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return body;
}

}  // namespace updates
