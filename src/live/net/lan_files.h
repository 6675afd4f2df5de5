#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/unique_fd.h"

namespace live::net {

// The marker that tells a page it was loaded from a live session's host.
inline constexpr std::string_view kLiveMetaTag = R"(<meta name="qm-live" content="1">)";
static_assert(kLiveMetaTag.size() == 33);
// The marker goes only after a "<head" found in this many first bytes of a page.
inline constexpr std::size_t kMetaTagSearchWindow = 65536;

inline constexpr std::string_view kStatusOk = "200 OK";
inline constexpr std::string_view kStatusBadRequest = "400 Bad Request";
inline constexpr std::string_view kStatusForbidden = "403 Forbidden";
inline constexpr std::string_view kStatusNotFound = "404 Not Found";
inline constexpr std::string_view kStatusMethodNotAllowed = "405 Method Not Allowed";
inline constexpr std::string_view kStatusServerError = "500 Internal Server Error";
inline constexpr std::string_view kNotFoundType = "text/plain; charset=utf-8";
inline constexpr std::string_view kNotFoundBody = "Not found";
inline constexpr std::string_view kEmptyAnswerType = "text/plain";

// A served file goes out piece by piece from the opened file, at most this much read at a time.
inline constexpr std::size_t kLanChunkBytes = 65536;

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

// The start of an answer: its head, the first bytes of its body (a page's first window, with the
// marker placed), and the opened file from which the rest of the body is read.
struct LanAnswerStart {
  std::string head;
  std::string body_start;
  util::UniqueFd file;     // none when the body is whole in `body_start` (or there is none)
  std::uint64_t rest = 0;  // bytes of the body still to read from `file`
};

// Everything the answer needs but the rest of the body. It examines, opens and reads files: run
// it on a blocking worker.
LanAnswerStart start_lan_answer(std::string_view method, std::string_view path,
                                const std::filesystem::path& root);

// The next piece of the rest (at most kLanChunkBytes), read on a blocking worker. None when the
// file cannot be read or ended early: the promised length can no longer be kept.
std::optional<std::string> read_lan_chunk(LanAnswerStart& answer);

// The whole answer to one request, read in one go (for callers that hold it whole anyway).
LanAnswer answer_lan_request(std::string_view method, std::string_view path,
                             const std::filesystem::path& root);

}  // namespace live::net
