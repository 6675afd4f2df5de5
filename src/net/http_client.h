#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace net {

// A blocking HTTP(S) client on libcurl for the shell's few requests to its own servers (the site,
// the update feed). One call is one request on a fresh connection; nothing is shared between calls,
// so any thread may call it (never the event-loop thread: it blocks).

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST" (anything else is sent as a custom method)
  std::string url;
  HeaderList headers;  // sent as given; the caller keeps secrets out of anything it logs
  std::optional<std::string> body;  // a POST without a body sends an empty one
};

struct HttpLimits {
  std::string user_agent;
  // One limit on the whole request, from the name lookup to the last byte of the body.
  std::chrono::milliseconds time_limit{std::chrono::seconds(60)};
  // Bodies longer than this are not read on: the answer comes back with `body_over_limit` set
  // and the body cut at the limit.
  std::size_t max_body = 10u << 20;
  // PEM file of the certificate authorities to trust instead of the system's (tests with a CA of
  // their own). Certificate and host name checks stay on either way.
  std::string ca_file;
};

struct HttpAnswer {
  int status = 0;
  HeaderList headers;  // names in lower case, values with surrounding blanks removed, in order
  std::string body;
  bool body_over_limit = false;

  // The first value of a header, or none.
  std::optional<std::string_view> header(std::string_view lower_case_name) const;
};

// Sends one request. An answer of any status is an answer; the error text is the client's own
// description of what failed (name lookup, connection, TLS, time-out, ...). Redirects are never
// followed: an answer 3xx is handed back as it is, so a token never travels to another address.
std::expected<HttpAnswer, std::string> perform(const HttpRequest& request,
                                               const HttpLimits& limits);

}  // namespace net
