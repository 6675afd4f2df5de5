#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/header_list.h"

namespace net {

// The shell's one HTTP(S) client, on libcurl, for its few requests to its own servers (the site,
// the cloud proxy, the update feed and its downloads). Each caller states its policy in
// `HttpLimits`. One call is one request on a fresh connection; nothing is shared between calls,
// so any thread may call it (never the event-loop thread: it blocks).

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST" (anything else is sent as a custom method)
  std::string url;
  HeaderList headers;  // sent as given; the caller keeps secrets out of anything it logs
  std::optional<std::string> body;  // a POST without a body sends an empty one
  // Where a streamed answer's body goes, piece by piece, instead of `HttpAnswer::body`; false
  // stops the transfer (`HttpAnswer::body_stopped`). Only an answer with a status below 400 is
  // streamed: an error status ends the transfer before its body.
  std::function<bool(std::span<const std::uint8_t>)> body_sink;
};

enum class Redirects : std::uint8_t {
  none,    // an answer 3xx is handed back as it is, so a token never travels to another address
  follow,  // up to 5, and only to addresses of the allowed protocols
};

struct HttpLimits {
  std::string user_agent;
  // One limit on the whole request, from the name lookup to the last byte of the body; none for
  // downloads, which the stall limit bounds instead.
  std::optional<std::chrono::milliseconds> time_limit = std::chrono::seconds(60);
  std::optional<std::chrono::seconds> connect_limit;
  // A transfer slower than one byte a second for this long is given up.
  std::optional<std::chrono::seconds> stall_limit;
  // Bodies longer than this are not read on: the answer comes back with `body_over_limit` set
  // and the body cut at the limit. A streamed body is refused as soon as its announced length
  // shows it, before any of it is read.
  std::uint64_t max_body = 10u << 20;
  // "http,https" or "https": the schemes the address, and any redirect, may have.
  std::string protocols = "http,https";
  Redirects redirects = Redirects::none;
  // PEM file of the certificate authorities to trust instead of the system's (tests with a CA of
  // their own). Certificate and host name checks stay on either way.
  std::string ca_file;
};

struct HttpAnswer {
  int status = 0;
  HeaderList headers;  // names in lower case, values with surrounding blanks removed, in order
  std::string body;
  bool body_over_limit = false;
  bool body_stopped = false;  // the body sink said stop

  // The first value of a header, or none.
  std::optional<std::string_view> header(std::string_view lower_case_name) const;
};

// Sends one request. An answer of any status is an answer; the error text is the client's own
// description of what failed (name lookup, connection, TLS, time-out, ...).
std::expected<HttpAnswer, std::string> perform(const HttpRequest& request,
                                               const HttpLimits& limits);

}  // namespace net
