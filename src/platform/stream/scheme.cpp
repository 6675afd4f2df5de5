#include "platform/stream/scheme.h"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <atomic>

#include "platform/gobj.h"
#include "platform/main_thread.h"
#include "platform/runtime.h"
#include "platform/stream/file_stream.h"
#include "platform/stream/view_flow.h"
#include "util/own_page.h"
#include "util/url.h"

namespace platform {
namespace {

struct SchemeHandler {
  SchemeServer server;
  // The memory of the site files served to requests that name no view.
  std::shared_ptr<StreamRoom> streams = std::make_shared<StreamRoom>();
};

constexpr const char* kStreamsKey = "qm-view-streams";

// The memory of the site files being served to `view`: its own, so a page that takes nothing of
// its many fetches holds up no other window's loads.
std::shared_ptr<StreamRoom> streams_of(WebKitWebView* view, const SchemeHandler& handler) {
  if (!view) return handler.streams;
  using Held = std::shared_ptr<StreamRoom>;
  if (auto* held = static_cast<Held*>(g_object_get_data(G_OBJECT(view), kStreamsKey))) return *held;
  auto* held = new Held(std::make_shared<StreamRoom>());
  g_object_set_data_full(G_OBJECT(view), kStreamsKey, held,
                         [](gpointer p) { delete static_cast<Held*>(p); });
  return *held;
}

// Whether the web view still wants the answer to a request. WebKit holds each request until it is
// answered or stopped; one stopped before its answer is let go of, and only the reference taken
// here is left, which a toggle reference tells. Set on the loop's thread, read on any.
struct Wanted {
  std::atomic<bool> stopped{false};
};

// A reference WebKit takes back for a moment (the count rising again) means it still holds it.
void on_toggle(gpointer data, GObject*, gboolean is_last) {
  static_cast<Wanted*>(data)->stopped = is_last;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 404:
      return "Not Found";
    default:
      return "Internal Server Error";
  }
}

// An answer ready to go to the web view: the file's first block is already in memory, so a small
// file is answered like a text and a large one starts without waiting for the disk.
struct ReadyResponse {
  SchemeResponse response;
  std::optional<FileStreamStart> file;
};

// On a worker thread: the file's first bytes are read here.
ReadyResponse prepare(SchemeResponse response, const StreamRoom& streams, const Wanted& wanted) {
  ReadyResponse ready;
  if (response.file && !wanted.stopped) {
    FileStreamStart start{std::move(response.file->fd), response.file->length, {}, {}};
    response.file.reset();
    read_first_block(start, streams.budget.get());
    ready.file = std::move(start);
  }
  ready.response = std::move(response);
  return ready;
}

GObjectPtr<GInputStream> body_stream(WebKitURISchemeRequest* request, ReadyResponse& ready,
                                     std::shared_ptr<StreamRoom> streams, gint64& length) {
  if (ready.file) {
    length = static_cast<gint64>(ready.file->length);
    return file_stream_new(std::move(*ready.file),
                           ViewFlow::of(webkit_uri_scheme_request_get_web_view(request)),
                           std::move(streams));
  }
  auto* body = new std::string(std::move(ready.response.body));
  GBytesPtr bytes(g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body));
  length = static_cast<gint64>(g_bytes_get_size(bytes.get()));
  return GObjectPtr<GInputStream>(g_memory_input_stream_new_from_bytes(bytes.get()));
}

void finish(WebKitURISchemeRequest* request, ReadyResponse ready,
            std::shared_ptr<StreamRoom> streams) {
  gint64 length = 0;
  GObjectPtr<GInputStream> stream = body_stream(request, ready, std::move(streams), length);
  const SchemeResponse& response = ready.response;
  GObjectPtr<WebKitURISchemeResponse> reply(webkit_uri_scheme_response_new(stream.get(), length));
  webkit_uri_scheme_response_set_status(reply.get(), static_cast<guint>(response.status),
                                        reason_phrase(response.status));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
      webkit_uri_scheme_response_set_content_type(reply.get(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(reply.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, reply.get());
}

void on_request(WebKitURISchemeRequest* raw, gpointer data) {
  auto* handler = static_cast<SchemeHandler*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(raw);
  std::optional<std::string> path;
  if (auto parsed = util::parse_url(uri ? uri : "")) path = std::move(parsed->path);
  const char* method = webkit_uri_scheme_request_get_http_method(raw);
  std::string method_text = method ? method : "GET";
  SchemeServer server = handler->server;
  std::shared_ptr<StreamRoom> streams =
      streams_of(webkit_uri_scheme_request_get_web_view(raw), *handler);
  // On the bounded pool: requests in flight wait there rather than each taking a thread.
  // The request object belongs to the event loop: it is finished there, and released there too
  // (a job dropped at shutdown keeps its reference). A request stopped before then is neither
  // served nor finished: nobody takes its answer.
  auto* wanted = new Wanted();
  g_object_add_toggle_ref(G_OBJECT(raw), on_toggle, wanted);
  post_blocking([raw, wanted, server = std::move(server), path = std::move(path),
                 method_text = std::move(method_text), streams = std::move(streams)]() mutable {
    auto ready = std::make_shared<ReadyResponse>();
    try {
      if (!wanted->stopped) *ready = prepare(server(path, method_text), *streams, *wanted);
    } catch (...) {
      *ready = ReadyResponse{SchemeResponse{500, {}, {}}, std::nullopt};
    }
    post_to_main([raw, wanted, ready, streams = std::move(streams)]() mutable {
      if (!wanted->stopped) finish(raw, std::move(*ready), std::move(streams));
      g_object_remove_toggle_ref(G_OBJECT(raw), on_toggle, wanted);
      delete wanted;
    });
  });
}

}  // namespace

void register_quillmar_scheme(WebKitWebContext* context, SchemeServer server) {
  const std::string scheme(util::kOwnScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_request,
                                         new SchemeHandler{std::move(server)},
                                         [](gpointer p) { delete static_cast<SchemeHandler*>(p); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

std::optional<std::string_view> shell_resource(std::string_view resources, std::string_view path) {
  std::string name = std::string(resources) + std::string(path);
  GBytes* bytes = g_resources_lookup_data(name.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!bytes) return std::nullopt;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  // Embedded resources live in the program's image for its whole life.
  std::string_view view(data, size);
  g_bytes_unref(bytes);
  return view;
}

}  // namespace platform
