#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "account/account.h"
#include "net/http_client.h"

namespace account {

// The site client: how the shell talks to the site's API. Every request is the account's base URL
// followed by an API path.

inline constexpr std::size_t kMaxSiteAnswerBytes = 10u << 20;

// A fresh client's settings: the user agent, the 60 s limit on each whole request, bodies read up
// to 10 MiB.
net::HttpLimits account_http_agent();

// The body as JSON; null when it is longer than the limit, not UTF-8 or not one JSON value.
nlohmann::json read_http_answer(const net::HttpAnswer& answer);

// The top-level "code" of an answer when it is a text.
std::optional<std::string> answer_error_code(const nlohmann::json& answer);

// Whether a token may be sent to this base URL: only over https, or to this computer itself.
bool may_carry_token(std::string_view base_url);

// A POST of a compact JSON body.
std::expected<net::HttpAnswer, std::string> post_json(const Account& account, std::string_view path,
                                                      const nlohmann::json& body);

// A request that carries "Authorization: Bearer <token>".
std::expected<net::HttpAnswer, std::string> send_with_token(const Account& account,
                                                            net::HttpRequest request,
                                                            std::string_view token,
                                                            const net::HttpLimits& limits);

// The signed-in person {"email", "name"}, or the failure as text (the status, or the client's
// error). No failure here ever touches the token.
std::expected<nlohmann::json, std::string> fetch_me(const Account& account, std::string_view token);

// Whether the site was told: an answer below 300, or 401 (the token was gone already).
bool site_logout(const Account& account, std::string_view token);

}  // namespace account
