#include "platform/channel.h"

#include <gio/gunixfdlist.h>

#include <cstring>

#include "platform/app.h"
#include "platform/channel_format.h"
#include "platform/main_thread.h"
#include "platform/runtime.h"
#include "util/memfd.h"
#include "util/own_page.h"
#include "util/strict_json.h"
#include "util/utf8.h"

namespace platform {
namespace {

// One per view, gone with it.
struct ChannelLink {
  App* app;
  CommandDispatcher dispatcher;
  std::shared_ptr<util::TransferBudget> answer_budget =
      util::TransferBudget::create(channel::kViewTransferBudget);
};

// JSON arguments up to this size are parsed where they arrive; longer ones are parsed on the
// blocking pool so that no window waits for them.
constexpr std::size_t kDecodeOnLoopLimit = 64 * 1024;

// Names in the framework's plugin form ("plugin:<name>|<command>") are never callable from pages.
bool is_framework_command(std::string_view name) {
  return name.find(':') != std::string_view::npos || name.find('|') != std::string_view::npos;
}

// What a call carries before it is decoded. Holds the message, which owns the texts and the
// descriptor list.
struct RawCall {
  GObjectPtr<WebKitUserMessage> message;
  bool is_bytes = false;
  GVariant* json = nullptr;          // owned; its text is checked and read where it is parsed
  GVariant* inline_bytes = nullptr;  // owned
  gint32 fd_index = -1;
  std::uint64_t size = 0;
  gint32 header_fd_index = -1;  // headers too long for the message, in a memfd of header_size
  std::uint64_t header_size = 0;

  RawCall() = default;
  RawCall(const RawCall&) = delete;
  RawCall& operator=(const RawCall&) = delete;
  ~RawCall() {
    if (json) g_variant_unref(json);
    if (inline_bytes) g_variant_unref(inline_bytes);
  }

  // Bytes are never copied here (a memfd is only checked), so only long text waits.
  bool decodes_quickly() const {
    if (header_fd_index >= 0) return false;
    if (!is_bytes && fd_index >= 0) return false;
    return is_bytes || g_variant_get_size(json) <= kDecodeOnLoopLimit;
  }
};

// The descriptor at `index` of a call's list, or a closed one.
UniqueFd listed_fd(const RawCall& call, gint32 index) {
  GUnixFDList* fds = webkit_user_message_get_fd_list(call.message.get());
  // A forged index past the list's end is a plain refusal, not a GLib critical.
  const bool listed = fds && index >= 0 && index < g_unix_fd_list_get_length(fds);
  return UniqueFd(listed ? g_unix_fd_list_get(fds, index, nullptr) : -1);
}

UniqueFd transfer_fd(const RawCall& call) {
  return listed_fd(call, call.fd_index);
}

// Text too long for the message, from its sealed memfd.
std::expected<std::vector<std::uint8_t>, std::string> read_long(const RawCall& call, gint32 index,
                                                                std::uint64_t size) {
  if (!util::within_transfer_limit(size))
    return std::unexpected(util::transfer_too_large_text(size));
  UniqueFd fd = listed_fd(call, index);
  if (!fd) return std::unexpected(std::string("text: missing transfer"));
  return util::read_sealed_memfd(fd.get(), size);
}

std::expected<std::string, std::string> read_long_text(const RawCall& call) {
  auto bytes = read_long(call, call.fd_index, call.size);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::string(bytes->begin(), bytes->end());
}

// Adds the headers of `dict` (an a{ss}) to `headers`; false when any text is not UTF-8.
bool add_headers(GVariant* dict, Headers& headers) {
  GVariantIter iter;
  g_variant_iter_init(&iter, dict);
  bool well_formed = true;
  const char* key = nullptr;
  const char* value = nullptr;
  while (g_variant_iter_next(&iter, "{&s&s}", &key, &value)) {
    well_formed = well_formed && util::is_valid_utf8(key) && util::is_valid_utf8(value);
    headers.emplace(key, value);
  }
  return well_formed;
}

// Headers too long for the message, from their sealed memfd: the a{ss} the web process
// serialized, taken as untrusted (GVariant checks every offset and string before it is read).
std::expected<void, std::string> read_long_headers(const RawCall& call, Headers& headers) {
  auto bytes = read_long(call, call.header_fd_index, call.header_size);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto* held = new std::vector<std::uint8_t>(std::move(*bytes));
  GBytes* data = g_bytes_new_with_free_func(
      held->data(), held->size(),
      [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, held);
  GVariant* dict =
      g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE("a{ss}"), data, FALSE));
  g_bytes_unref(data);
  // Serialized text that is not in normal form holds a string that is not well formed (or worse):
  // refused, never read as an empty one.
  const bool well_formed = g_variant_is_normal_form(dict) && add_headers(dict, headers);
  g_variant_unref(dict);
  if (!well_formed) return std::unexpected(std::string(channel::kIllFormedUtf8Text));
  return {};
}

std::expected<Payload, std::string> read_payload(const RawCall& call) {
  if (!call.is_bytes) {
    std::string long_text;
    if (call.fd_index >= 0) {
      auto read = read_long_text(call);
      if (!read) return std::unexpected(std::move(read.error()));
      long_text = std::move(*read);
    }
    const std::string_view text = call.fd_index >= 0
                                      ? std::string_view(long_text)
                                      : std::string_view(g_variant_get_string(call.json, nullptr));
    auto value = util::parse_strict_json(text);
    // A page's string with half a surrogate pair arrives escaped; it is refused as in a header.
    if (!value && util::has_lone_surrogate_escape(text))
      return std::unexpected(std::string(channel::kIllFormedUtf16Text));
    if (!value) return std::unexpected(std::string("arguments are not JSON"));
    return Payload(std::move(*value));
  }
  if (!util::within_transfer_limit(call.size))
    return std::unexpected(util::transfer_too_large_text(call.size));
  if (call.fd_index < 0) {
    gsize n = 0;
    const auto* data =
        static_cast<const std::uint8_t*>(g_variant_get_fixed_array(call.inline_bytes, &n, 1));
    // Fewer bytes than announced would replace a file with a part of what the page sent.
    if (n != call.size) return std::unexpected(std::string(channel::kShortTransferText));
    return Payload(Bytes(data, data + n));
  }
  auto fd = std::make_shared<UniqueFd>(transfer_fd(call));
  if (!*fd) return std::unexpected(std::string("bytes: missing transfer"));
  // Sealed, so its size and bytes stay what was checked here for as long as a command holds it.
  if (util::is_sealed_of_size(fd->get(), call.size))
    return Payload(SealedBytes{std::move(fd), call.size});
  // One of the web process's kept buffers: only copied on, so what it may still change there is
  // no more than what it could have sent.
  if (util::is_memfd_of_at_least(fd->get(), call.size))
    return Payload(SharedBytes{std::move(fd), call.size});
  return std::unexpected(std::string(channel::kShortTransferText));
}

void dispatch(App& app, const CommandDispatcher& dispatcher, CommandRequest&& request) {
  const std::string name = request.name;
  Responder responder = request.responder;
  if (!dispatcher(app, std::move(request))) responder.error(command_not_found_text(name));
}

void handle_call(ChannelLink& link, WebKitWebView* view, WebKitUserMessage* message,
                 const Responder& responder) {
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(channel::kCallSignature))) {
    responder.error("malformed command");
    return;
  }
  auto call = std::make_shared<RawCall>();
  call->message = ref_object(message);
  const char* name = nullptr;
  gboolean is_bytes = FALSE;
  guint64 size = 0;
  guint64 header_size = 0;
  GVariant* header_dict = nullptr;
  g_variant_get(params, "(&sb@s@ayht@a{ss}ht)", &name, &is_bytes, &call->json, &call->inline_bytes,
                &call->fd_index, &size, &header_dict, &call->header_fd_index, &header_size);
  call->is_bytes = is_bytes;
  call->size = size;
  call->header_size = header_size;
  std::string command = name ? name : "";
  Headers headers;
  bool well_formed = util::is_valid_utf8(command) && add_headers(header_dict, headers);
  const bool headers_in_message = g_variant_n_children(header_dict) > 0;
  g_variant_unref(header_dict);

  if (!well_formed) return responder.error(channel::kIllFormedUtf8Text);
  // Headers come either in the message or in a memfd, never both.
  if (call->header_fd_index >= 0 && headers_in_message) return responder.error("malformed command");
  if (auto refusal = channel_refusal(*link.app, view, command))
    return responder.error(std::move(*refusal));
  WebviewWindow* window = link.app->windows().find_by_view(view);
  CommandRequest request{command,   window->label,     Payload{}, std::move(headers),
                         responder, link.answer_budget};

  if (call->decodes_quickly()) {
    auto payload = read_payload(*call);
    if (!payload) return responder.error(payload.error());
    request.payload = std::move(*payload);
    return dispatch(*link.app, link.dispatcher, std::move(request));
  }
  // The decoded request comes back to the loop, where every command starts.
  post_blocking(responder, [app = link.app, dispatcher = link.dispatcher, call,
                            request = std::move(request)]() mutable {
    if (call->header_fd_index >= 0) {
      if (auto read = read_long_headers(*call, request.headers); !read)
        return request.responder.error(read.error());
    }
    auto payload = read_payload(*call);
    if (!payload) return request.responder.error(payload.error());
    request.payload = std::move(*payload);
    auto held = std::make_shared<CommandRequest>(std::move(request));
    post_to_main([app, dispatcher = std::move(dispatcher), held]() mutable {
      dispatch(*app, dispatcher, std::move(*held));
      // What the command left of its long text is freed on the pool: giving back a hundred
      // megabytes takes the loop tens of milliseconds.
      post_blocking([held = std::move(held)] {});
    });
  });
}

gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
  // A GLib signal handler: nothing may unwind into GLib's frames.
  try {
    if (std::strcmp(webkit_user_message_get_name(message), channel::kInvokeMessage) != 0)
      return FALSE;
    Responder responder(message);
    try {
      handle_call(*static_cast<ChannelLink*>(data), view, message, responder);
    } catch (const std::exception& e) {
      if (!responder.answered()) responder.error(std::string("internal error: ") + e.what());
    }
  } catch (...) {
    // Not even the answer could be made; the message's own reply handler ends the call.
  }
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

bool evaluate_in_own_page(WebKitWebView* view, std::string_view script) {
  if (!shows_own_page(view)) return false;
  const std::string guarded = util::own_page_only(script);
  webkit_web_view_evaluate_javascript(view, guarded.c_str(), static_cast<gssize>(guarded.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
  return true;
}

void attach_command_channel(App& app, WebKitWebView* view, CommandDispatcher dispatcher) {
  g_signal_connect_data(
      view, "user-message-received", G_CALLBACK(on_user_message),
      new ChannelLink{&app, std::move(dispatcher)},
      [](gpointer p, GClosure*) { delete static_cast<ChannelLink*>(p); }, GConnectFlags(0));
}

}  // namespace platform
