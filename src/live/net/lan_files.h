#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace live::net {

// The marker that tells a page it was loaded from a live session's host.
inline constexpr std::string_view kLiveMetaTag = R"(<meta name="qm-live" content="1">)";
static_assert(kLiveMetaTag.size() == 33);
// The marker goes only after a "<head" found in this many first bytes of a page.
inline constexpr std::size_t kMetaTagSearchWindow = 65536;

inline constexpr std::string_view kStatusOk = "200 OK";
inline constexpr std::string_view kStatusNotFound = "404 Not Found";
inline constexpr std::string_view kStatusMethodNotAllowed = "405 Method Not Allowed";
inline constexpr std::string_view kStatusServerError = "500 Internal Server Error";
inline constexpr std::string_view kNotFoundType = "text/plain; charset=utf-8";
inline constexpr std::string_view kNotFoundBody = "Not found";
inline constexpr std::string_view kEmptyAnswerType = "text/plain";

// A served file is read whole into memory; larger files answer 500 rather than exhaust memory.
inline constexpr std::size_t kMaxServedFileBytes = std::size_t{256} << 20;

// The Content-Type of a served file by the extension of its final name.
std::string_view content_type_for_extension(std::string_view file_path);

// The page with the marker placed right after its first "<head…>" tag; unchanged when there is none
// in the search window.
std::string insert_live_meta_tag(std::string body);

// The request path percent-decoded as bytes; none for broken escapes and for an encoded zero byte.
std::optional<std::string> decode_request_path(std::string_view path);

// The canonical path of the regular file inside `root` that a request path names, or none. Hidden
// components and ".." are never served, nor anything that resolves outside the root.
std::optional<std::filesystem::path> resolve_served_path(const std::filesystem::path& root,
                                                         std::string_view request_path);

// The head of every answer but the redirect.
std::string lan_response_head(std::string_view status, std::string_view type, std::size_t length);

// The redirect of a folder named without its trailing slash, to `path` + "/". None when the path
// cannot be echoed safely (control bytes); a leading run of slashes is collapsed to one so the
// answer can never name another host.
std::optional<std::string> lan_redirect_head(std::string_view path);

// One answer of the file server: the head and the body to write after it (empty for HEAD).
struct LanAnswer {
  std::string head;
  std::string body;
};

// The whole answer to one request. It examines and reads files: run it on a blocking worker.
LanAnswer answer_lan_request(std::string_view method, std::string_view path,
                             const std::filesystem::path& root);

}  // namespace live::net
