// The HTTP client on libcurl, built as a module of its own (see util/module_loader.h): libcurl and
// the TLS and protocol libraries behind it are loaded with it, on the first request.
#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>

#include "net/http_module.h"
#include "net/sockets.h"
#include "util/ascii.h"
#include "util/module_loader.h"

namespace net {
namespace {

// An answer head longer than this is refused; curl bounds single lines, not their number. The
// client's own limit: the shell's servers bound the heads they read elsewhere.
constexpr std::size_t kMaxAnswerHeadBytes = 256u << 10;

struct CurlEasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct CurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Redirects followed at most, when they are followed.
constexpr long kMaxRedirects = 5;

struct Transfer {
  HttpAnswer answer;
  std::uint64_t max_body = 0;
  const std::function<bool(std::span<const std::uint8_t>)>* sink = nullptr;
  std::uint64_t streamed = 0;
  std::size_t head_bytes = 0;
  bool head_over_limit = false;
  // What a callback caught: it ended the transfer rather than unwind through libcurl's C frames.
  // A fixed text: nothing is allocated while handling an allocation that failed.
  const char* failure = nullptr;
};

// Runs a callback's work; a throw ends the transfer with `stop` and is kept for the answer.
template <class Work>
std::size_t within_callback(Transfer& transfer, std::size_t stop, Work work) noexcept {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    transfer.failure = "out of memory";
  } catch (...) {
    transfer.failure = "the answer could not be taken";
  }
  return stop;
}

std::string_view trim_blanks(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::size_t take_header_line(Transfer& transfer, char* data, std::size_t length) {
  transfer.head_bytes += length;
  if (transfer.head_bytes > kMaxAnswerHeadBytes) {
    transfer.head_over_limit = true;
    return 0;
  }
  const std::string_view line(data, length);
  // A new status line starts a new head (an interim 1xx answer comes before the real one).
  if (line.starts_with("HTTP/")) {
    transfer.answer.headers.clear();
    return length;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return length;
  transfer.answer.headers.emplace_back(util::ascii_lowercase(trim_blanks(line.substr(0, colon))),
                                       std::string(trim_blanks(line.substr(colon + 1))));
  return length;
}

std::size_t on_streamed_body(Transfer& transfer, char* data, std::size_t length) {
  if (length > transfer.max_body - transfer.streamed) {
    transfer.answer.body_over_limit = true;
    return CURL_WRITEFUNC_ERROR;
  }
  transfer.streamed += length;
  if (!(*transfer.sink)({reinterpret_cast<const std::uint8_t*>(data), length})) {
    transfer.answer.body_stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

std::size_t take_body(Transfer& transfer, char* data, std::size_t length) {
  if (transfer.sink != nullptr) return on_streamed_body(transfer, data, length);
  auto& body = transfer.answer.body;
  if (length > transfer.max_body - body.size()) {
    // Keep what fits and stop reading: the rest is never allocated.
    body.append(data, static_cast<std::size_t>(transfer.max_body - body.size()));
    transfer.answer.body_over_limit = true;
    return 0;
  }
  body.append(data, length);
  return length;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  return within_callback(transfer, 0,
                         [&] { return take_header_line(transfer, data, size * count); });
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  return within_callback(transfer, CURL_WRITEFUNC_ERROR,
                         [&] { return take_body(transfer, data, size * count); });
}

// libcurl makes its sockets without close-on-exec; a web process spawned meanwhile would keep one.
curl_socket_t open_curl_socket(void*, curlsocktype, curl_sockaddr* address) {
  const int fd = net::open_socket(address->family, address->socktype, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

std::string error_text(CURLcode code, const char* detail) {
  if (detail && *detail) return detail;
  return curl_easy_strerror(code);
}

std::expected<HttpAnswer, std::string> perform_with_curl(const HttpRequest& request,
                                                         const HttpLimits& limits) {
  init_curl_once();
  CurlEasy easy(curl_easy_init());
  if (!easy) return std::unexpected("the HTTP client could not start");
  CURL* h = easy.get();

  char detail[CURL_ERROR_SIZE] = {};
  Transfer transfer;
  transfer.max_body = limits.max_body;
  const bool streamed = static_cast<bool>(request.body_sink);
  if (streamed) transfer.sink = &request.body_sink;

  CurlList headers;
  const auto add_header = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown) {
      (void)headers.release();
      headers.reset(grown);
    }
    return grown != nullptr;
  };
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    if (util::equals_ignoring_ascii_case(name, "content-type")) has_content_type = true;
    // "Name;" is curl's way of sending a header with an empty value.
    if (!add_header(value.empty() ? name + ";" : name + ": " + value))
      return std::unexpected("out of memory");
  }
  // No "Expect: 100-continue" round trip, and no form content type curl would invent for a POST.
  if (!add_header("Expect:")) return std::unexpected("out of memory");
  if (request.body && !has_content_type && !add_header("Content-Type:"))
    return std::unexpected("out of memory");

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, limits.protocols.c_str());
  if (limits.redirects == Redirects::follow) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, limits.protocols.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  }
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_curl_socket);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // many threads call this; no SIGALRM for lookups
  if (limits.time_limit)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.time_limit->count()));
  if (limits.connect_limit)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connect_limit->count()));
  if (limits.stall_limit) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall_limit->count()));
  }
  if (streamed) {
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_body));
  }
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!limits.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, limits.ca_file.c_str());
  if (!limits.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, limits.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method != "POST")
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    static const std::string kNoBody;
    const std::string& body = request.body ? *request.body : kNoBody;
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  }

  const CURLcode code = curl_easy_perform(h);
  if (transfer.failure) return std::unexpected(transfer.failure);
  if (transfer.head_over_limit) return std::unexpected("the answer's head is too large");
  // An announced length past the limit is the same answer as a body that grew past it.
  if (code == CURLE_FILESIZE_EXCEEDED) transfer.answer.body_over_limit = true;
  const bool answered = code == CURLE_OK || code == CURLE_HTTP_RETURNED_ERROR ||
                        code == CURLE_FILESIZE_EXCEEDED ||
                        (code == CURLE_WRITE_ERROR &&
                         (transfer.answer.body_over_limit || transfer.answer.body_stopped));
  if (!answered) return std::unexpected(error_text(code, detail));

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  transfer.answer.status = static_cast<int>(status);
  return std::move(transfer.answer);
}

}  // namespace
}  // namespace net

QM_MODULE_EXPORT void qm_http_perform(const net::HttpRequest& request,
                                      const net::HttpLimits& limits,
                                      std::expected<net::HttpAnswer, std::string>& out) {
  try {
    out = net::perform_with_curl(request, limits);
  } catch (const std::bad_alloc&) {
    out = std::unexpected("out of memory");
  } catch (...) {
    // Nothing leaves the module: its caller may have been built apart from it.
    out = std::unexpected("the HTTP client failed");
  }
}
static_assert(std::is_same_v<decltype(&qm_http_perform), net::HttpPerformFn*>);
