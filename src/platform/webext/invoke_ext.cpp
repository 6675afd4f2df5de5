// Loaded into every web process of the shell. Defines the page-side invoke function in the main
// frame of the shell's own pages, before any page script runs, and carries each call to the shell
// as a WebKitUserMessage. Other frames and other origins never see the function.
#include <gio/gunixfdlist.h>
#include <jsc/jsc.h>
#include <sys/mman.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "platform/channel_format.h"
#include "platform/gobj.h"
#include "platform/webext/outside_load.h"
#include "util/memfd.h"
#include "util/memfd_pool.h"
#include "util/own_page.h"
#include "util/transfer_budget.h"

namespace {

using platform::GObjectPtr;

// The extension, set once when the web process loads it; pages are looked up through it by id.
WebKitWebExtension* g_extension = nullptr;

// The same test the shell makes of every call, on the same parser.
bool is_own_page(const char* uri) {
  return uri && util::is_own_page(uri);
}

// One call waiting for its reply: the page's resolve and reject functions, and where raw bytes go.
struct PendingCall {
  GObjectPtr<JSCValue> resolve;
  GObjectPtr<JSCValue> reject;
  GObjectPtr<JSCValue> into;          // a page-supplied Uint8Array, or null
  util::TransferBudget::Lease lease;  // the bytes this call holds of the page's budget
  util::MemfdPool::Lease buffer;      // the kept buffer its bytes went in, reused once answered
};

void settle(JSCValue* fn, JSCValue* value) {
  GObjectPtr<JSCValue> ignored(jsc_value_function_call(fn, JSC_TYPE_VALUE, value, G_TYPE_NONE));
}

void reject_with(PendingCall& call, const char* text) {
  GObjectPtr<JSCValue> message(
      jsc_value_new_string(jsc_value_get_context(call.reject.get()), text));
  settle(call.reject.get(), message.get());
}

// A new array's memory is untouched until the answer is copied in, and faulting it in 4 KiB pages
// is most of what a large answer costs here: ask for huge pages over the part of it that can take
// them. Only the kernel's advice changes; the array stays JavaScriptCore's own.
void prefer_huge_pages(void* data, std::uint64_t size) {
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const auto begin = (start + kHugePage - 1) & ~(kHugePage - 1);
  const auto end = (start + size) & ~(kHugePage - 1);
  // Advice only: where it is refused the copy is merely slower.
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Copies `size` bytes from the reply into a typed array that JavaScriptCore itself allocated (it
// refuses foreign memory as array buffers), or into the page's own buffer when it is big enough.
GObjectPtr<JSCValue> bytes_value(PendingCall& call, const guint8* inline_bytes, int fd,
                                 std::uint64_t size) {
  JSCContext* context = jsc_value_get_context(call.resolve.get());
  if (!util::within_transfer_limit(size)) return nullptr;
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
  const bool fresh = !target;
  if (fresh) target.reset(jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, size));
  gsize length = 0;
  auto* data = static_cast<guint8*>(jsc_value_typed_array_get_data(target.get(), &length));
  if (length < size) return nullptr;
  if (fd < 0) {
    if (size) std::memcpy(data, inline_bytes, size);
    return target;
  }
  if (!util::is_sealed_of_size(fd, size)) return nullptr;
  if (fresh) prefer_huge_pages(data, size);
  std::uint64_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, data + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return nullptr;
    done += static_cast<std::uint64_t>(n);
  }
  return target;
}

// Closing the last descriptor of a large memfd frees its memory there and then (some 30 ms for
// 128 MiB), which the page would wait for before its promise settles: a large one is closed on a
// short thread of its own.
void close_in_background(util::UniqueFd fd, std::uint64_t size) {
  constexpr std::uint64_t kCloseHereBelow = std::uint64_t{8} << 20;
  if (!fd || size < kCloseHereBelow) return;
  const int raw = fd.get();
  try {
    std::thread([raw] { ::close(raw); }).detach();
    fd.release();
  } catch (...) {
    // No thread to be had: it closes here.
  }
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
    GObjectPtr<JSCValue> value;
    if (!util::within_transfer_limit(size))
      reject_with(*call, util::transfer_too_large_text(size).c_str());
    else if ((fd_index < 0 && inline_size != size) || (fd_index >= 0 && !fd))
      reject_with(*call, platform::channel::kShortTransferText);
    else if ((value = bytes_value(*call, inline_data, fd_index >= 0 ? fd.get() : -1, size))) {
      close_in_background(std::move(fd), size);
      settle(call->resolve.get(), value.get());
    } else
      reject_with(*call, platform::channel::kShortTransferText);
  }
  g_variant_unref(inline_bytes);
}

// Large byte arguments beyond the page's budget wait their turn. A waiting call costs only its
// place in the queue: its bytes are copied into a memfd when it starts, not before.
constexpr const char* kBudgetKey = "qm-transfer-budget";

// The page's budget, made on its first large call and gone with the page (calls still in flight
// keep it until their answers come).
util::TransferBudget& budget_of(WebKitWebPage* page) {
  using Held = std::shared_ptr<util::TransferBudget>;
  auto* held = static_cast<Held*>(g_object_get_data(G_OBJECT(page), kBudgetKey));
  if (!held) {
    held = new Held(util::TransferBudget::create(platform::channel::kViewTransferBudget));
    g_object_set_data_full(G_OBJECT(page), kBudgetKey, held,
                           [](gpointer p) { delete static_cast<Held*>(p); });
  }
  return **held;
}

// The buffers of this web process that carry file writes, made on first use and gone with it.
constexpr const char* kWriteBuffersKey = "qm-write-buffers";

util::MemfdPool& write_buffers(WebKitWebExtension* extension) {
  using Held = std::shared_ptr<util::MemfdPool>;
  auto* held = static_cast<Held*>(g_object_get_data(G_OBJECT(extension), kWriteBuffersKey));
  if (!held) {
    held = new Held(util::MemfdPool::create(platform::channel::kKeptWriteBuffers,
                                            platform::channel::kViewTransferBudget));
    g_object_set_data_full(G_OBJECT(extension), kWriteBuffersKey, held,
                           [](gpointer p) { delete static_cast<Held*>(p); });
  }
  return **held;
}

// A call ready to go but for its bytes, which are read from the page's value when it is sent.
struct OutgoingCall {
  guint64 page_id = 0;
  std::unique_ptr<PendingCall> pending;
  platform::GCharPtr command;
  std::string json;
  GVariant* headers = nullptr;   // owned
  GObjectPtr<JSCValue> payload;  // the bytes value, or null for JSON arguments
  gsize size = 0;                // the bytes' length when the page called

  OutgoingCall() = default;
  OutgoingCall(const OutgoingCall&) = delete;
  OutgoingCall& operator=(const OutgoingCall&) = delete;
  ~OutgoingCall() {
    if (headers) g_variant_unref(headers);
  }
};

// The bytes of a typed array or an ArrayBuffer as they stand now, or false for other values.
bool bytes_of(JSCValue* value, const guint8*& bytes, gsize& size) {
  if (jsc_value_is_typed_array(value)) {
    gsize elements = 0;
    bytes = static_cast<const guint8*>(jsc_value_typed_array_get_data(value, &elements));
    size = jsc_value_typed_array_get_size(value);  // in bytes, whatever the element type
    return true;
  }
  if (jsc_value_is_array_buffer(value)) {
    bytes = static_cast<const guint8*>(jsc_value_array_buffer_get_data(value, &size));
    return true;
  }
  return false;
}

void send_call(OutgoingCall& call, util::TransferBudget::Lease lease) {
  PendingCall& pending = *call.pending;
  WebKitWebPage* page =
      g_extension ? webkit_web_extension_get_page(g_extension, call.page_id) : nullptr;
  if (!page) return reject_with(pending, "the page is gone");

  const guint8* bytes = nullptr;
  gsize size = 0;
  if (call.payload) {
    bytes_of(call.payload.get(), bytes, size);
    // The buffer was detached or resized while the call waited: what the page asked to send is
    // no longer there to send.
    if (size != call.size) return reject_with(pending, platform::channel::kBufferChangedText);
  }

  GObjectPtr<GUnixFDList> fds(g_unix_fd_list_new());
  gint32 fd_index = -1;
  gsize inline_size = 0;
  // Long JSON text travels as long bytes do: a message the shell receives on its event loop stays
  // small, whatever the page sends.
  const bool long_text = !call.payload && call.json.size() >= platform::channel::kInlineLimit;
  if (long_text) {
    bytes = reinterpret_cast<const guint8*>(call.json.data());
    size = call.json.size();
  }
  if ((call.payload || long_text) && size >= platform::channel::kInlineLimit) {
    // Bytes the shell only copies into a file gain nothing from a seal, and a buffer written
    // before costs no fresh pages; whatever else the shell reads is sealed.
    int fd = -1;
    util::UniqueFd sealed;
    if (call.payload &&
        std::strcmp(call.command.get(), platform::channel::kWriteFileCommand) == 0) {
      auto buffer = write_buffers(g_extension).fill({bytes, size});
      if (!buffer) return reject_with(pending, buffer.error().c_str());
      pending.buffer = std::move(*buffer);
      fd = pending.buffer.fd();
    } else {
      auto memfd = util::sealed_memfd({bytes, size});
      if (!memfd) return reject_with(pending, memfd.error().c_str());
      sealed = std::move(*memfd);
      fd = sealed.get();
    }
    GError* failure = nullptr;
    fd_index = g_unix_fd_list_append(fds.get(), fd, &failure);
    // Out of descriptors: the call would arrive without its bytes.
    if (fd_index < 0) {
      std::string text = std::string(platform::channel::kTransferNotPassedText) +
                         (failure ? failure->message : "");
      g_clear_error(&failure);
      return reject_with(pending, text.c_str());
    }
  } else if (call.payload) {
    inline_size = size;
  }
  // Long header values too: the shell reads them off its event loop, as it reads long JSON.
  GVariant* headers = call.headers;
  gint32 header_index = -1;
  const gsize header_size = g_variant_get_size(call.headers);
  if (header_size >= platform::channel::kInlineLimit) {
    const auto* data = static_cast<const guint8*>(g_variant_get_data(call.headers));
    auto memfd = util::sealed_memfd({data, header_size});
    if (!memfd) return reject_with(pending, memfd.error().c_str());
    GError* failure = nullptr;
    header_index = g_unix_fd_list_append(fds.get(), memfd->get(), &failure);
    if (header_index < 0) {
      std::string text = std::string(platform::channel::kTransferNotPassedText) +
                         (failure ? failure->message : "");
      g_clear_error(&failure);
      return reject_with(pending, text.c_str());
    }
    headers = g_variant_new_array(G_VARIANT_TYPE("{ss}"), nullptr, 0);
  }
  GVariant* inline_variant =
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, inline_size ? bytes : nullptr, inline_size, 1);
  GVariant* params =
      g_variant_new("(sbs@ayht@a{ss}ht)", call.command.get(), call.payload != nullptr,
                    long_text ? "" : call.json.c_str(), inline_variant, fd_index, guint64{size},
                    headers, header_index, guint64{header_index >= 0 ? header_size : 0});
  WebKitUserMessage* message =
      webkit_user_message_new_with_fd_list(platform::channel::kInvokeMessage, params, fds.get());
  // The bytes stay counted until the shell has answered (or the call failed): until then the
  // shell may still hold the memfd.
  pending.lease = std::move(lease);
  webkit_web_page_send_message_to_view(page, message, nullptr, on_reply, call.pending.release());
}

// __qmInvoke's native half: (name, args, options, resolve, reject). Bound to the page's id, not
// the page: a script may keep the function of a window that has since closed.
void native_invoke(GPtrArray* args, gpointer page_id) {
  if (args->len < 5) return;
  auto* name = static_cast<JSCValue*>(args->pdata[0]);
  auto* payload = static_cast<JSCValue*>(args->pdata[1]);
  auto* options = static_cast<JSCValue*>(args->pdata[2]);
  auto call = std::make_unique<OutgoingCall>();
  call->page_id = *static_cast<guint64*>(page_id);
  call->pending = std::make_unique<PendingCall>();
  PendingCall& pending = *call->pending;
  pending.resolve = platform::ref_object(static_cast<JSCValue*>(args->pdata[3]));
  pending.reject = platform::ref_object(static_cast<JSCValue*>(args->pdata[4]));

  WebKitWebPage* page =
      g_extension ? webkit_web_extension_get_page(g_extension, call->page_id) : nullptr;
  if (!page) return reject_with(pending, "the page is gone");
  // The shell re-checks the caller on every call; this only spares a round trip.
  if (!is_own_page(webkit_web_page_get_uri(page))) return reject_with(pending, "not allowed");

  call->command.reset(jsc_value_is_string(name) ? jsc_value_to_string(name) : g_strdup(""));

  GVariantBuilder headers;
  g_variant_builder_init(&headers, G_VARIANT_TYPE("a{ss}"));
  if (jsc_value_is_object(options)) {
    GObjectPtr<JSCValue> into(jsc_value_object_get_property(options, "into"));
    if (into && jsc_value_is_typed_array(into.get())) pending.into = std::move(into);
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
  call->headers = g_variant_ref_sink(g_variant_builder_end(&headers));

  const guint8* bytes = nullptr;
  if (bytes_of(payload, bytes, call->size)) {
    call->payload = platform::ref_object(payload);
    call->json = "null";
  } else {
    call->json = "null";
    if (!jsc_value_is_undefined(payload)) {
      platform::GCharPtr text(jsc_value_to_json(payload, 0));
      if (text) call->json = text.get();
    }
  }
  if (call->payload && !util::within_transfer_limit(call->size))
    return reject_with(pending, util::transfer_too_large_text(call->size).c_str());

  // Small bytes travel inline in the message, a copy no larger than a JSON argument's, and are
  // never held back (a live edit must not queue behind a large file).
  if (!call->payload || call->size < platform::channel::kInlineLimit) return send_call(*call, {});
  // Waits before the copy into the memfd: that copy is the memory the budget bounds. The bytes
  // are taken when the call starts, so a page that changes the buffer before the promise
  // settles sends what the buffer holds then, as asynchronous file writes do elsewhere.
  const gsize size = call->size;
  budget_of(page).acquire(size, [call = std::move(call)](util::TransferBudget::Lease lease) {
    send_call(*call, std::move(lease));
  });
}

// Text reaches the shell as UTF-8; a lone surrogate has no UTF-8 form and would cut the text short
// there, so the name and the headers are checked here, with functions taken before any page script
// runs. Headers are copied as strings into an object of their own, so what was checked is what is
// sent.
constexpr const char* kDefineInvoke = R"JS((function (native, illFormed) {
  const apply = Reflect.apply, test = RegExp.prototype.test, keys = Object.keys;
  const create = Object.create, toText = String, lone = /[\uD800-\uDFFF]/u;
  const wellFormed = (text) => !apply(test, lone, [text]);
  Object.defineProperty(window, '__qmInvoke', {
    value: function __qmInvoke(cmd, args, options) {
      return new Promise(function (resolve, reject) {
        if (typeof cmd === 'string' && !wellFormed(cmd)) return reject(illFormed);
        let sent = options;
        if (options !== null && typeof options === 'object') {
          const given = options.headers;
          sent = {into: options.into, headers: undefined};
          if (given !== null && typeof given === 'object') {
            const headers = create(null), names = keys(given);
            for (let i = 0; i < names.length; i++) {
              const value = toText(given[names[i]]);
              if (!wellFormed(names[i]) || !wellFormed(value)) return reject(illFormed);
              headers[names[i]] = value;
            }
            sent.headers = headers;
          }
        }
        native(cmd, args, sent, resolve, reject);
      });
    },
    writable: false, configurable: false, enumerable: false,
  });
}))JS";

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
  if (!webkit_frame_is_main_frame(frame) || !is_own_page(webkit_frame_get_uri(frame))) return;
  GObjectPtr<JSCContext> context(webkit_frame_get_js_context_for_script_world(frame, world));
  GObjectPtr<JSCValue> native(jsc_value_new_function_variadic(
      context.get(), nullptr, G_CALLBACK(native_invoke), new guint64(webkit_web_page_get_id(page)),
      [](gpointer id) { delete static_cast<guint64*>(id); }, G_TYPE_NONE));
  GObjectPtr<JSCValue> define(jsc_context_evaluate(context.get(), kDefineInvoke, -1));
  GObjectPtr<JSCValue> ill_formed(
      jsc_value_new_string(context.get(), platform::channel::kIllFormedUtf16Text));
  GObjectPtr<JSCValue> done(jsc_value_function_call(define.get(), JSC_TYPE_VALUE, native.get(),
                                                    JSC_TYPE_VALUE, ill_formed.get(), G_TYPE_NONE));
}

// The shell's ping behind the bytes it has sent this process: answered as soon as it arrives.
gboolean on_page_message(WebKitWebPage*, WebKitUserMessage* message, gpointer) {
  if (std::strcmp(webkit_user_message_get_name(message), platform::channel::kFlowMessage) != 0)
    return FALSE;
  webkit_user_message_send_reply(message,
                                 webkit_user_message_new(platform::channel::kFlowMessage, nullptr));
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  platform::webext::refuse_outside_loads(page);
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_extension = extension;
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
