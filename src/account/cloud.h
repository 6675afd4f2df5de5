#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/account.h"
#include "platform/invoke.h"

namespace account {

// The cloud request proxy: pages reach the site's API only through here, and the token is added
// here, never seen by a page.

inline constexpr std::size_t kMaxCloudAnswerBytes = 209'715'200;
inline constexpr std::string_view kMissingPath = "missing path";
inline constexpr std::string_view kOnlyTheSyncApi = "not_allowed: only the sync API";
inline constexpr std::string_view kOnlyGetAndPost = "only GET and POST";

// The request headers of the command as the page sent them (absent when not sent).
struct CloudHeaders {
  std::optional<std::string> method;        // "x-qm-method"
  std::optional<std::string> path;          // "x-qm-path"
  std::optional<std::string> content_type;  // "x-qm-content-type"
};

// Bytes 0x20-0x7E and tabs only (an empty value is one).
bool is_visible_ascii(std::string_view value);

// A header's value when it is visible ASCII.
std::optional<std::string> request_header_text(const std::optional<std::string>& value);

std::string_view default_content_type();

// Whether the path is one the shell forwards with the person's token.
bool cloud_path_allowed(std::string_view path);

// The answer headers the page is given, each only when the site sent it as visible ASCII.
nlohmann::json answer_header_object(const net::HttpAnswer& answer);

// u16 status, u32 length n of the header JSON, the header JSON, the body; all big-endian.
std::vector<std::uint8_t> cloud_answer_blob(int status, const nlohmann::json& headers,
                                            std::string_view body);

bool is_revoking_answer(int status, std::string_view body);

std::string revoked_message(const Account& account);

// The bytes a POST sends, from the command's body: bytes as they came, a JSON byte form as its
// bytes, any other JSON as its compact text.
std::expected<std::string, std::string> cloud_body(platform::Payload&& payload);

// The whole command, once the body has been taken as bytes.
std::expected<std::vector<std::uint8_t>, std::string> cloud_request(Account& account,
                                                                    const CloudHeaders& headers,
                                                                    std::string body);

}  // namespace account
