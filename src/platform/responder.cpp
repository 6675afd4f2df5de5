#include "platform/responder.h"

#include <gio/gunixfdlist.h>

#include "platform/channel_format.h"
#include "platform/main_thread.h"
#include "util/fatal.h"
#include "util/memfd.h"

namespace platform {
namespace {

GVariant* reply_params(std::uint32_t kind, const std::string& text, const std::uint8_t* data,
                       std::size_t inline_size, std::int32_t fd_index, std::uint64_t size) {
  GVariant* inline_bytes =
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, inline_size ? data : nullptr, inline_size, 1);
  return g_variant_new("(us@ayht)", kind, text.c_str(), inline_bytes, fd_index, guint64{size});
}

}  // namespace

Responder::Responder(WebKitUserMessage* message) : shared_(std::make_shared<Shared>()) {
  shared_->message = ref_object(message);
}

void Responder::claim() const {
  if (shared_->answered.exchange(true)) {
    util::stop_process("command answered twice");
  }
}

void Responder::send(GVariant* params, GUnixFDList* fds) const {
  // Floating references cannot cross threads safely; take ownership here.
  g_variant_ref_sink(params);
  auto shared = shared_;
  GUnixFDList* fd_list = fds ? static_cast<GUnixFDList*>(g_object_ref(fds)) : nullptr;
  post_to_main([shared, params, fd_list] {
    WebKitUserMessage* reply =
        webkit_user_message_new_with_fd_list(channel::kInvokeMessage, params, fd_list);
    webkit_user_message_send_reply(shared->message.get(), reply);
    g_variant_unref(params);
    if (fd_list) g_object_unref(fd_list);
  });
}

void Responder::json_text(std::string text) const {
  claim();
  send(reply_params(channel::kReplyJson, text, nullptr, 0, -1, 0), nullptr);
}

void Responder::error(std::string text) const {
  claim();
  send(reply_params(channel::kReplyError, text, nullptr, 0, -1, 0), nullptr);
}

void Responder::bytes(std::vector<std::uint8_t> data) const {
  if (data.size() < channel::kInlineLimit) {
    claim();
    send(reply_params(channel::kReplyBytes, "", data.data(), data.size(), -1, data.size()),
         nullptr);
    return;
  }
  auto fd = util::sealed_memfd(data);
  if (!fd) {
    error(fd.error());
    return;
  }
  sealed(std::move(*fd), data.size());
}

void Responder::sealed(UniqueFd fd, std::uint64_t size) const {
  claim();
  GObjectPtr<GUnixFDList> fds(g_unix_fd_list_new());
  std::int32_t index = g_unix_fd_list_append(fds.get(), fd.get(), nullptr);
  send(reply_params(channel::kReplyBytes, "", nullptr, 0, index, size), fds.get());
}

}  // namespace platform
