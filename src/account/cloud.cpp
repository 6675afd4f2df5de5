/*
 * Forwards a page's request to the site with the stored token added and packs the answer into one
 * binary blob. `cloud_body` first turns the command's payload into bytes; `cloud_request` then
 * checks the path, reads the token, builds the request and sends it. An HTTP answer within the
 * size limit is a success here whatever its status, so the page sees the site's own errors. The
 * error text is for requests refused on this side or left without a usable answer. An answer that
 * revokes the token also signs the account out.
 */
#include "account/cloud.h"

#include <algorithm>
#include <array>

#include <sodium.h>

#include "account/site.h"
#include "commands/body_bytes.h"
#include "util/ascii.h"
#include "util/strict_json.h"

namespace account {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 4> kAnswerHeaders = {
    "content-type", "retry-after", "x-quillmar-sha256", "x-quillmar-version"};  // byte order
constexpr std::array<std::string_view, 4> kLiveEndpoints = {"check", "rooms", "end", "assertion"};
constexpr std::array<std::string_view, 4> kRevokingCodes = {"token_revoked", "token_expired",
                                                            "invalid_token", "account_inactive"};

// `path` is `exact`, or `exact` followed by a query.
bool is_or_queries(std::string_view path, std::string_view exact) {
  // The size test comes first and keeps the index in range. With "/api/v1/me", the path
  // "/api/v1/me?x=1" passes and "/api/v1/meta" doesn't.
  return path.starts_with(exact) && (path.size() == exact.size() || path[exact.size()] == '?');
}

// Anything below the sync prefix has an allowed form, while the other endpoints must match by
// their full name, with or without a query.
bool has_allowed_form(std::string_view path) {
  if (path.starts_with("/api/v1/sync/")) return true;
  if (is_or_queries(path, "/api/v1/me") || is_or_queries(path, "/api/v1/me/avatar")) return true;
  constexpr std::string_view live = "/api/v1/live/";
  if (!path.starts_with(live)) return false;
  const std::string_view rest = path.substr(live.size());
  return std::ranges::any_of(kLiveEndpoints,
                             [&](std::string_view name) { return is_or_queries(rest, name); });
}

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c);
  });
  return out;
}

void put_be(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  // Highest byte first: 401 in two bytes is 0x01 0x91.
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

bool is_visible_ascii(std::string_view value) {
  return std::ranges::all_of(value,
                             [](unsigned char c) { return (c >= 0x20 && c <= 0x7E) || c == '\t'; });
}

// A value with other bytes is treated like an absent one, so in `cloud_request` the method falls
// back to GET, the content type to the default, and the path counts as missing.
std::optional<std::string> request_header_text(const std::optional<std::string>& value) {
  if (!value || !is_visible_ascii(*value)) return std::nullopt;
  return value;
}

std::string_view default_content_type() {
  return "application/octet-stream";
}

bool cloud_path_allowed(std::string_view path) {
  if (!has_allowed_form(path)) return false;
  // Applies to the whole text, query included, so "?q=a..b" is refused too.
  if (path.find("..") != std::string_view::npos) return false;
  if (path.find_first_of("#\\") != std::string_view::npos) return false;
  // Lowercased so that "%2E" and "%2e" are both found by one search.
  const std::string lower = util::ascii_lowercase(path);
  for (std::string_view encoded : {"%2e", "%2f", "%5c"})
    if (lower.find(encoded) != std::string::npos) return false;
  // Narrower than `is_visible_ascii`: spaces and tabs may stand in a header value, but this text
  // goes into the URL as it is.
  return std::ranges::all_of(path, [](unsigned char c) { return c >= 0x21 && c <= 0x7E; });
}

json answer_header_object(const net::HttpAnswer& answer) {
  json headers = json::object();
  for (std::string_view name : kAnswerHeaders) {
    const auto value = answer.header(name);
    // Besides filtering, this keeps invalid UTF-8 out of the JSON, on which `dump` in
    // `cloud_answer_blob` would throw.
    if (value && is_visible_ascii(*value)) headers[std::string(name)] = std::string(*value);
  }
  return headers;
}

std::vector<std::uint8_t> cloud_answer_blob(int status, const json& headers,
                                            std::string_view body) {
  const std::string header_json = headers.dump();
  std::vector<std::uint8_t> blob;
  // Six bytes for the two fixed fields. Status 200 with headers {} and body "ok" gives 00 C8, 00
  // 00 00 02, then "{}" and "ok": ten bytes.
  blob.reserve(6 + header_json.size() + body.size());
  // Clamped so that a status out of range can't wrap into a different, plausible one.
  put_be(blob, static_cast<std::uint16_t>(std::clamp(status, 0, 0xFFFF)), 2);
  put_be(blob, static_cast<std::uint32_t>(header_json.size()), 4);
  blob.insert(blob.end(), header_json.begin(), header_json.end());
  blob.insert(blob.end(), body.begin(), body.end());
  return blob;
}

bool is_revoking_answer(int status, std::string_view body) {
  // A 401 alone isn't enough: without one of the known codes in a JSON object, the person stays
  // signed in.
  if (status != 401) return false;
  const auto parsed = util::parse_strict_json(body);
  if (!parsed || !parsed->is_object()) return false;
  const auto it = parsed->find("code");
  // The type test must precede `get_ref`, which throws on a value that isn't a string.
  if (it == parsed->end() || !it->is_string()) return false;
  return std::ranges::find(kRevokingCodes, it->get_ref<const std::string&>()) !=
         kRevokingCodes.end();
}

std::string revoked_message(const Account& account) {
  return "This computer was signed out on " + account.site_host() +
         ". Sign in again to use your cloud drawings; nothing on this computer was lost.";
}

std::expected<std::vector<std::uint8_t>, std::string> cloud_request(Account& account,
                                                                    const CloudHeaders& headers,
                                                                    std::string body) {
  if (!account.enabled()) return std::unexpected(std::string(kOffNoSignIn));
  const std::string method = upper_ascii(request_header_text(headers.method).value_or("GET"));
  const auto path = request_header_text(headers.path);
  if (!path) return std::unexpected(std::string(kMissingPath));
  // Checked before the token is read, so a refused path never touches the store.
  if (!cloud_path_allowed(*path)) return std::unexpected(std::string(kOnlyTheSyncApi));
  auto token = account.read_token();
  if (!token) return std::unexpected("signed_out: sign in to " + account.site_host() + " first");
  // Wipes this function's copy of the token on every return below. It is declared after `token`,
  // so it runs while that string still exists.
  struct WipeOnExit {
    std::string& text;
    ~WipeOnExit() { sodium_memzero(text.data(), text.size()); }
  } wipe{*token};

  net::HttpRequest request;
  request.url = account.base_url() + *path;
  if (method == "POST") {
    request.method = "POST";
    request.headers.emplace_back(
        "Content-Type",
        request_header_text(headers.content_type).value_or(std::string(default_content_type())));
    // Only a POST carries the body; for a GET it is dropped.
    request.body = std::move(body);
  } else if (method != "GET") {
    return std::unexpected(std::string(kOnlyGetAndPost));
  }
  net::HttpLimits limits = account_http_agent();
  limits.max_body = kMaxCloudAnswerBytes;
  const auto answer = send_with_token(account, std::move(request), *token, limits);
  if (!answer) return std::unexpected("network: " + answer.error());
  // An oversized answer becomes an error, so the page never takes a cut-off body for a whole one.
  if (answer->body_over_limit)
    return std::unexpected("network: the answer is larger than " +
                           std::to_string(kMaxCloudAnswerBytes) + " bytes");
  // The order matters: the token is deleted only for a revoking answer, and the status changes
  // only if this call deleted it. A late answer to an old token therefore leaves a newer sign-in
  // and its status alone.
  if (is_revoking_answer(answer->status, answer->body) && account.delete_token_if(*token))
    account.push_status(signed_out_status("revoked", revoked_message(account)));
  return cloud_answer_blob(answer->status, answer_header_object(*answer), answer->body);
}

std::expected<std::string, std::string> cloud_body(platform::Payload&& payload) {
  std::string body;
  if (auto* raw = std::get_if<platform::Bytes>(&payload)) {
    body.assign(raw->begin(), raw->end());
    // Swapping with an empty vector frees the buffer now, where `clear` would keep its capacity,
    // so a large body isn't held twice.
    platform::Bytes().swap(*raw);
  } else if (auto bytes = commands::body_bytes(payload)) {
    body.assign(bytes->begin(), bytes->end());
  } else if (const auto* value = std::get_if<nlohmann::json>(&payload)) {
    // Invalid UTF-8 in a string is replaced, where the default handler would throw.
    body = value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else {
    // Bytes in a memfd that could not be read (its web process shrank it): there is no text
    // to send in their place.
    return std::unexpected(std::string(commands::kExpectedBytes));
  }
  return body;
}

}  // namespace account
