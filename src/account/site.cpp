/*
 * Builds the account's requests to the site and reads the answers. Requests carrying the user's
 * token go through send_with_token, which first checks that the base URL may receive it; post_json
 * sends without a token. Answers that are too large or not strict JSON become null, which the
 * member lookups treat like an object lacking the member.
 */
#include "account/site.h"

#include "util/strict_json.h"
#include "util/url.h"

namespace account {
namespace {

using nlohmann::json;

constexpr std::string_view kMePath = "/api/v1/me";
constexpr std::string_view kLogoutPath = "/api/v1/logout";

// Whole-name matches only, so "localhost.example" does not pass; the IPv6 address is accepted with
// or without brackets.
bool is_loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1";
}

// Returns a copy, so it can be used on a temporary, as the nested calls in fetch_me do.
json member_or_null(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? json(nullptr) : *it;
}

}  // namespace

net::HttpLimits account_http_agent() {
  net::HttpLimits limits;
  limits.user_agent = "Quillmar-desktop/" QM_VERSION;
  limits.time_limit = std::chrono::seconds(60);
  limits.max_body = kMaxSiteAnswerBytes;
  return limits;
}

json read_http_answer(const net::HttpAnswer& answer) {
  // The size is tested as well as the flag, which covers an answer fetched under a larger limit.
  if (answer.body_over_limit || answer.body.size() > kMaxSiteAnswerBytes) return nullptr;
  auto parsed = util::parse_strict_json(answer.body);
  return parsed ? std::move(*parsed) : json(nullptr);
}

std::optional<std::string> answer_error_code(const json& answer) {
  const json code = member_or_null(answer, "code");
  if (!code.is_string()) return std::nullopt;
  return code.get<std::string>();
}

bool may_carry_token(std::string_view base_url) {
  const auto url = util::parse_url(base_url);
  if (!url || !url->has_host) return false;
  if (url->scheme == "https") return true;
  return url->scheme == "http" && is_loopback_host(url->host);
}

std::expected<net::HttpAnswer, std::string> post_json(const Account& account, std::string_view path,
                                                      const json& body) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = account.base_url() + std::string(path);
  request.headers = {{"Content-Type", "application/json"}};
  // Compact output; invalid UTF-8 is replaced, where the default handler would throw.
  request.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  return account.services().http(request, account_http_agent());
}

// The check looks at the account's base URL, not at request.url, so callers must build the
// request's URL from that base.
std::expected<net::HttpAnswer, std::string> send_with_token(const Account& account,
                                                            net::HttpRequest request,
                                                            std::string_view token,
                                                            const net::HttpLimits& limits) {
  if (!may_carry_token(account.base_url()))
    return std::unexpected("the site's address is not https; the sign-in is not sent there");
  request.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  return account.services().http(request, limits);
}

std::expected<json, std::string> fetch_me(const Account& account, std::string_view token) {
  net::HttpRequest request;
  request.url = account.base_url() + std::string(kMePath);
  const auto answer = send_with_token(account, std::move(request), token, account_http_agent());
  if (!answer) return std::unexpected(answer.error());
  // The error text is the bare status number, such as "401".
  if (answer->status != 200) return std::unexpected(std::to_string(answer->status));
  // A missing level gives null all the way down, so a 200 answer without a user still succeeds,
  // with null email and name.
  const json user = member_or_null(member_or_null(read_http_answer(*answer), "data"), "user");
  // Byte order: "email" before "name".
  return json{{"email", member_or_null(user, "email")}, {"name", member_or_null(user, "name")}};
}

bool site_logout(const Account& account, std::string_view token) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = account.base_url() + std::string(kLogoutPath);
  request.body = std::string();
  const auto answer = send_with_token(account, std::move(request), token, account_http_agent());
  // True when the site no longer holds the sign-in: 204 counts, and so does 401, where the token
  // is already not accepted. A 500 or a failed request gives false.
  return answer && (answer->status < 300 || answer->status == 401);
}

}  // namespace account
