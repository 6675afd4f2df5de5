#include "platform/channel.h"

#include <gio/gunixfdlist.h>

#include <cstring>

#include "platform/app.h"
#include "platform/channel_format.h"
#include "util/memfd.h"
#include "util/own_page.h"
#include "util/strict_json.h"

namespace platform {
namespace {

struct ChannelLink {
  App* app;
  CommandDispatcher dispatcher;
};

// Names in the framework's plugin form ("plugin:<name>|<command>") are never callable from pages.
bool is_framework_command(std::string_view name) {
  return name.find(':') != std::string_view::npos || name.find('|') != std::string_view::npos;
}

std::expected<Payload, std::string> read_payload(WebKitUserMessage* message, gboolean is_bytes,
                                                 const char* json, GVariant* inline_bytes,
                                                 gint32 fd_index, guint64 size) {
  if (!is_bytes) {
    auto value = util::parse_strict_json(json ? json : "null");
    if (!value) return std::unexpected(std::string("arguments are not JSON"));
    return Payload(std::move(*value));
  }
  if (fd_index < 0) {
    gsize n = 0;
    const auto* data =
        static_cast<const std::uint8_t*>(g_variant_get_fixed_array(inline_bytes, &n, 1));
    return Payload(Bytes(data, data + n));
  }
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  UniqueFd fd(fds ? g_unix_fd_list_get(fds, fd_index, nullptr) : -1);
  if (!fd) return std::unexpected(std::string("bytes: missing transfer"));
  auto bytes = util::read_sealed_memfd(fd.get(), size);
  if (!bytes) return std::unexpected(bytes.error());
  return Payload(std::move(*bytes));
}

gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
  auto* link = static_cast<ChannelLink*>(data);
  if (std::strcmp(webkit_user_message_get_name(message), channel::kInvokeMessage) != 0)
    return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  Responder responder(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(channel::kCallSignature))) {
    responder.error("malformed command");
    return TRUE;
  }
  const char* name = nullptr;
  gboolean is_bytes = FALSE;
  const char* json = nullptr;
  GVariant* inline_bytes = nullptr;
  gint32 fd_index = -1;
  guint64 size = 0;
  GVariantIter* header_iter = nullptr;
  g_variant_get(params, "(&sb&s@ayhta{ss})", &name, &is_bytes, &json, &inline_bytes, &fd_index,
                &size, &header_iter);
  std::string command = name ? name : "";

  WebviewWindow* window = link->app->windows().find_by_view(view);
  if (auto refusal = channel_refusal(*link->app, view, command)) {
    responder.error(std::move(*refusal));
  } else if (auto payload = read_payload(message, is_bytes, json, inline_bytes, fd_index, size);
             !payload) {
    responder.error(payload.error());
  } else {
    CommandRequest request{command, window->label, std::move(*payload), {}, responder};
    const char* key = nullptr;
    const char* value = nullptr;
    while (g_variant_iter_next(header_iter, "{&s&s}", &key, &value))
      request.headers.emplace(key, value);
    if (!link->dispatcher(*link->app, std::move(request)))
      responder.error(command_not_found_text(command));
  }
  g_variant_iter_free(header_iter);
  g_variant_unref(inline_bytes);
  return TRUE;
}

}  // namespace

std::optional<std::string> channel_refusal(App& app, WebKitWebView* view, std::string_view name) {
  if (!app.windows().find_by_view(view) || !shows_own_page(view) || is_framework_command(name))
    return not_allowed_by_acl_text(name);
  return std::nullopt;
}

bool shows_own_page(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri && util::is_own_page(uri);
}

void attach_command_channel(App& app, WebKitWebView* view, CommandDispatcher dispatcher) {
  g_signal_connect_data(
      view, "user-message-received", G_CALLBACK(on_user_message),
      new ChannelLink{&app, std::move(dispatcher)},
      [](gpointer p, GClosure*) { delete static_cast<ChannelLink*>(p); }, GConnectFlags(0));
}

}  // namespace platform
