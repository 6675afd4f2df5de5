#include "updates/fetch.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "util/url.h"

namespace updates {
namespace {

struct CurlEasyFree {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyFree>;

CurlEasy new_easy() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return CurlEasy(curl_easy_init());
}

constexpr long kConnectTimeoutSeconds = 30;
// A transfer slower than one byte a second for a minute is given up, so a stalled server cannot
// keep a check busy for ever.
constexpr long kStallSeconds = 60;
constexpr long kMaxRedirects = 5;

struct Transfer {
  const ChunkSink* sink;
  std::uint64_t max_bytes;
  std::uint64_t received = 0;
  std::string stop_reason;
};

std::size_t on_body(char* data, std::size_t one, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t size = one * count;
  if (size > t.max_bytes - t.received) {
    t.stop_reason = "the download is larger than announced";
    return CURL_WRITEFUNC_ERROR;
  }
  t.received += size;
  try {
    if (!(*t.sink)({reinterpret_cast<const std::uint8_t*>(data), size})) {
      if (t.stop_reason.empty()) t.stop_reason = "the download was stopped";
      return CURL_WRITEFUNC_ERROR;
    }
  } catch (...) {
    t.stop_reason = "the download could not be stored";
    return CURL_WRITEFUNC_ERROR;
  }
  return size;
}

bool is_loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "[::1]" || host == "localhost";
}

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
  CurlEasy easy = new_easy();
  if (!easy) return std::unexpected(std::string("the HTTP client could not start"));
  CURL* c = easy.get();
  Transfer transfer{&sink, max_bytes};
  char error[CURL_ERROR_SIZE] = {};
  const std::string address(url);
  const char* protocols = policy.allow_loopback_http ? "http,https" : "https";
  curl_easy_setopt(c, CURLOPT_URL, address.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!policy.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, policy.ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
  curl_easy_setopt(c, CURLOPT_USERAGENT, "quillmar-desktop/" QM_VERSION);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  CURLcode result = curl_easy_perform(c);
  if (result == CURLE_OK) return {};
  if (!transfer.stop_reason.empty()) return std::unexpected(transfer.stop_reason);
  if (result == CURLE_FILESIZE_EXCEEDED)
    return std::unexpected(std::string("the download is larger than announced"));
  if (result == CURLE_HTTP_RETURNED_ERROR) {
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return std::unexpected("the server answered " + std::to_string(status));
  }
  return std::unexpected(std::string(error[0] ? error : curl_easy_strerror(result)));
}

std::expected<std::string, std::string> fetch_text(const FetchPolicy& policy, std::string_view url,
                                                   std::size_t max_bytes) {
  std::string body;
  auto done = fetch(policy, url, max_bytes, [&](std::span<const std::uint8_t> bytes) {
    body.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return true;
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return body;
}

}  // namespace updates
