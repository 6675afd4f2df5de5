#include "platform/responder.h"

#include <gio/gunixfdlist.h>

#include "platform/channel_format.h"
#include "platform/main_thread.h"
#include "platform/stream/freed_watch.h"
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

Responder::Shared::~Shared() {
  if (answered.load() || !message) return;
  try {
    // The last copy is going: this state goes with it, so the reply holds the message itself.
    auto orphan = std::make_shared<Shared>();
    orphan->message = std::move(message);
    orphan->answered = true;
    send(std::move(orphan), reply_params(channel::kReplyError, kNoAnswerText, nullptr, 0, -1, 0),
         nullptr);
  } catch (...) {
    // Out of memory while answering: nothing more can be done, and a destructor must not throw.
  }
}

void Responder::claim() const {
  if (shared_->answered.exchange(true)) {
    util::stop_process("command answered twice");
  }
}

void Responder::send(std::shared_ptr<Shared> shared, GVariant* params, GUnixFDList* fds,
                     util::TransferBudget::Lease lease) {
  // Floating references cannot cross threads safely; take ownership here.
  g_variant_ref_sink(params);
  GUnixFDList* fd_list = fds ? static_cast<GUnixFDList*>(g_object_ref(fds)) : nullptr;
  // Goes with this closure when it never runs (the loop has ended); otherwise it is held until the
  // answer's memfd is freed, when the page has read it.
  auto held = std::make_shared<util::TransferBudget::Lease>(std::move(lease));
  post_to_main([shared, params, fd_list, held] {
    if (fd_list && g_unix_fd_list_get_length(fd_list) > 0 && held->size() > 0)
      hold_until_freed(g_unix_fd_list_peek_fds(fd_list, nullptr)[0], std::move(*held));
    WebKitUserMessage* reply =
        webkit_user_message_new_with_fd_list(channel::kInvokeMessage, params, fd_list);
    webkit_user_message_send_reply(shared->message.get(), reply);
    g_variant_unref(params);
    if (fd_list) g_object_unref(fd_list);
    held->reset();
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
  if (!util::within_transfer_limit(data.size())) {
    error(util::transfer_too_large_text(data.size()));
    return;
  }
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

void Responder::sealed(UniqueFd fd, std::uint64_t size, util::TransferBudget::Lease lease) const {
  if (!util::within_transfer_limit(size)) {
    error(util::transfer_too_large_text(size));
    return;
  }
  GObjectPtr<GUnixFDList> fds(g_unix_fd_list_new());
  GError* failure = nullptr;
  const std::int32_t index = g_unix_fd_list_append(fds.get(), fd.get(), &failure);
  // Out of descriptors: an answer without its bytes would read as an empty file.
  if (index < 0) {
    std::string text =
        std::string(channel::kTransferNotPassedText) + (failure ? failure->message : "");
    g_clear_error(&failure);
    error(std::move(text));
    return;
  }
  claim();
  send(reply_params(channel::kReplyBytes, "", nullptr, 0, index, size), fds.get(),
       std::move(lease));
}

}  // namespace platform
