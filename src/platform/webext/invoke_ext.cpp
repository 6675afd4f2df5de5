// Loaded into every web process of the shell. Defines the page-side invoke function in the main
// frame of the shell's own pages, before any page script runs, and carries each call to the shell
// as a WebKitUserMessage. Other frames and other origins never see the function.
#include <gio/gunixfdlist.h>
#include <jsc/jsc.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <string>

#include "platform/channel_format.h"
#include "platform/gobj.h"
#include "util/memfd.h"
#include "util/own_page.h"

namespace {

using platform::GObjectPtr;

// The same test the shell makes of every call, on the same parser.
bool is_own_page(const char* uri) {
  return uri && util::is_own_page(uri);
}

// One call waiting for its reply: the page's resolve and reject functions, and where raw bytes go.
struct PendingCall {
  GObjectPtr<JSCValue> resolve;
  GObjectPtr<JSCValue> reject;
  GObjectPtr<JSCValue> into;  // a page-supplied Uint8Array, or null
};

void settle(JSCValue* fn, JSCValue* value) {
  GObjectPtr<JSCValue> ignored(jsc_value_function_call(fn, JSC_TYPE_VALUE, value, G_TYPE_NONE));
}

void reject_with(PendingCall& call, const char* text) {
  GObjectPtr<JSCValue> message(
      jsc_value_new_string(jsc_value_get_context(call.reject.get()), text));
  settle(call.reject.get(), message.get());
}

// Copies `size` bytes from the reply into a typed array that JavaScriptCore itself allocated (it
// refuses foreign memory as array buffers), or into the page's own buffer when it is big enough.
GObjectPtr<JSCValue> bytes_value(PendingCall& call, const guint8* inline_bytes, int fd,
                                 std::uint64_t size) {
  JSCContext* context = jsc_value_get_context(call.resolve.get());
  GObjectPtr<JSCValue> target;
  if (call.into && jsc_value_is_typed_array(call.into.get())) {
    gsize capacity = 0;
    jsc_value_typed_array_get_data(call.into.get(), &capacity);
    if (jsc_value_typed_array_get_type(call.into.get()) == JSC_TYPED_ARRAY_UINT8 &&
        capacity >= size) {
      target.reset(jsc_value_object_invoke_method(call.into.get(), "subarray", G_TYPE_UINT64,
                                                  guint64{0}, G_TYPE_UINT64, guint64{size},
                                                  G_TYPE_NONE));
    }
  }
  if (!target) target.reset(jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, size));
  gsize length = 0;
  auto* data = static_cast<guint8*>(jsc_value_typed_array_get_data(target.get(), &length));
  if (length < size) return nullptr;
  if (fd < 0) {
    if (size) std::memcpy(data, inline_bytes, size);
    return target;
  }
  if (!util::is_sealed_of_size(fd, size)) return nullptr;
  std::uint64_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, data + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return nullptr;
    done += static_cast<std::uint64_t>(n);
  }
  return target;
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingCall> call(static_cast<PendingCall*>(data));
  GError* error = nullptr;
  GObjectPtr<WebKitUserMessage> reply(
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error));
  if (!reply) {
    reject_with(*call, error ? error->message : "no answer");
    if (error) g_error_free(error);
    return;
  }
  GVariant* params = webkit_user_message_get_parameters(reply.get());
  if (!params ||
      !g_variant_is_of_type(params, G_VARIANT_TYPE(platform::channel::kReplySignature))) {
    reject_with(*call, "malformed answer");
    return;
  }
  guint32 kind = 0;
  const char* text = nullptr;
  GVariant* inline_bytes = nullptr;
  gint32 fd_index = -1;
  guint64 size = 0;
  g_variant_get(params, "(u&s@ayht)", &kind, &text, &inline_bytes, &fd_index, &size);
  JSCContext* context = jsc_value_get_context(call->resolve.get());

  if (kind == platform::channel::kReplyError) {
    reject_with(*call, text);
  } else if (kind == platform::channel::kReplyJson) {
    GObjectPtr<JSCValue> value(jsc_value_new_from_json(context, text));
    settle(call->resolve.get(), value.get());
  } else {
    util::UniqueFd fd;
    if (fd_index >= 0) {
      GUnixFDList* fds = webkit_user_message_get_fd_list(reply.get());
      fd.reset(fds ? g_unix_fd_list_get(fds, fd_index, nullptr) : -1);
    }
    gsize inline_size = 0;
    const auto* inline_data =
        static_cast<const guint8*>(g_variant_get_fixed_array(inline_bytes, &inline_size, 1));
    if (fd_index < 0) size = inline_size;
    GObjectPtr<JSCValue> value =
        bytes_value(*call, inline_data, fd_index >= 0 ? fd.get() : -1, size);
    if (value)
      settle(call->resolve.get(), value.get());
    else
      reject_with(*call, "bytes: unsealed or short transfer");
  }
  g_variant_unref(inline_bytes);
}

// __qmInvoke's native half: (name, args, options, resolve, reject).
void native_invoke(GPtrArray* args, gpointer page_ptr) {
  auto* page = static_cast<WebKitWebPage*>(page_ptr);
  if (args->len < 5) return;
  auto* name = static_cast<JSCValue*>(args->pdata[0]);
  auto* payload = static_cast<JSCValue*>(args->pdata[1]);
  auto* options = static_cast<JSCValue*>(args->pdata[2]);
  auto call = std::make_unique<PendingCall>();
  call->resolve = platform::ref_object(static_cast<JSCValue*>(args->pdata[3]));
  call->reject = platform::ref_object(static_cast<JSCValue*>(args->pdata[4]));

  // The shell re-checks the caller on every call; this only spares a round trip.
  if (!is_own_page(webkit_web_page_get_uri(page))) {
    reject_with(*call, "not allowed");
    return;
  }

  platform::GCharPtr command(jsc_value_is_string(name) ? jsc_value_to_string(name) : g_strdup(""));

  GVariantBuilder headers;
  g_variant_builder_init(&headers, G_VARIANT_TYPE("a{ss}"));
  if (jsc_value_is_object(options)) {
    GObjectPtr<JSCValue> into(jsc_value_object_get_property(options, "into"));
    if (into && jsc_value_is_typed_array(into.get())) call->into = std::move(into);
    GObjectPtr<JSCValue> header_obj(jsc_value_object_get_property(options, "headers"));
    if (header_obj && jsc_value_is_object(header_obj.get())) {
      gchar** keys = jsc_value_object_enumerate_properties(header_obj.get());
      for (gchar** k = keys; k && *k; ++k) {
        GObjectPtr<JSCValue> v(jsc_value_object_get_property(header_obj.get(), *k));
        platform::GCharPtr text(jsc_value_to_string(v.get()));
        g_variant_builder_add(&headers, "{ss}", *k, text ? text.get() : "");
      }
      g_strfreev(keys);
    }
  }

  bool is_bytes = false;
  const guint8* bytes = nullptr;
  gsize size = 0;
  if (jsc_value_is_typed_array(payload)) {
    is_bytes = true;
    gsize elements = 0;
    bytes = static_cast<const guint8*>(jsc_value_typed_array_get_data(payload, &elements));
    size = jsc_value_typed_array_get_size(payload);  // in bytes, whatever the element type
  } else if (jsc_value_is_array_buffer(payload)) {
    is_bytes = true;
    bytes = static_cast<const guint8*>(jsc_value_array_buffer_get_data(payload, &size));
  }

  std::string json = "null";
  if (!is_bytes && !jsc_value_is_undefined(payload)) {
    platform::GCharPtr text(jsc_value_to_json(payload, 0));
    if (text) json = text.get();
  }

  GObjectPtr<GUnixFDList> fds(g_unix_fd_list_new());
  gint32 fd_index = -1;
  gsize inline_size = 0;
  if (is_bytes && size >= platform::channel::kInlineLimit) {
    auto memfd = util::sealed_memfd({bytes, size});
    if (!memfd) {
      reject_with(*call, memfd.error().c_str());
      return;
    }
    fd_index = g_unix_fd_list_append(fds.get(), memfd->get(), nullptr);
  } else if (is_bytes) {
    inline_size = size;
  }
  GVariant* inline_variant =
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, inline_size ? bytes : nullptr, inline_size, 1);
  GVariant* params =
      g_variant_new("(sbs@ayht@a{ss})", command.get(), is_bytes, json.c_str(), inline_variant,
                    fd_index, guint64{size}, g_variant_builder_end(&headers));
  WebKitUserMessage* message =
      webkit_user_message_new_with_fd_list(platform::channel::kInvokeMessage, params, fds.get());
  webkit_web_page_send_message_to_view(page, message, nullptr, on_reply, call.release());
}

constexpr const char* kDefineInvoke = R"JS((function (native) {
  Object.defineProperty(window, '__qmInvoke', {
    value: function __qmInvoke(cmd, args, options) {
      return new Promise(function (resolve, reject) { native(cmd, args, options, resolve, reject); });
    },
    writable: false, configurable: false, enumerable: false,
  });
}))JS";

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
  if (!webkit_frame_is_main_frame(frame) || !is_own_page(webkit_frame_get_uri(frame))) return;
  GObjectPtr<JSCContext> context(webkit_frame_get_js_context_for_script_world(frame, world));
  GObjectPtr<JSCValue> native(jsc_value_new_function_variadic(
      context.get(), nullptr, G_CALLBACK(native_invoke), page, nullptr, G_TYPE_NONE));
  GObjectPtr<JSCValue> define(jsc_context_evaluate(context.get(), kDefineInvoke, -1));
  GObjectPtr<JSCValue> done(
      jsc_value_function_call(define.get(), JSC_TYPE_VALUE, native.get(), G_TYPE_NONE));
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
}
