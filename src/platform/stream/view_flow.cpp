#include "platform/stream/view_flow.h"

#include <algorithm>
#include <new>
#include <utility>

#include "platform/channel_format.h"

namespace platform {
namespace {

constexpr const char* kFlowKey = "qm-view-flow";

// Pings the web process of a view, for as long as the view is there.
class ViewPinger {
 public:
  explicit ViewPinger(WebKitWebView* view) { g_weak_ref_init(&view_, view); }
  ~ViewPinger() { g_weak_ref_clear(&view_); }
  ViewPinger(const ViewPinger&) = delete;
  ViewPinger& operator=(const ViewPinger&) = delete;

  bool ping(std::function<void()> pong) {
    auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&view_));
    if (!view) return false;
    auto* held = new (std::nothrow) std::function<void()>(std::move(pong));
    if (!held) {
      g_object_unref(view);
      return false;
    }
    webkit_web_view_send_message_to_page(
        view, webkit_user_message_new(channel::kFlowMessage, nullptr), nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void()>> pong(static_cast<std::function<void()>*>(data));
          GError* error = nullptr;
          // An error answer (the page went, or its process did) confirms as well: whatever was
          // queued before the ping is gone from the queue either way.
          if (WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(
                  WEBKIT_WEB_VIEW(source), result, &error))
            g_object_unref(reply);
          g_clear_error(&error);
          (*pong)();
        },
        held);
    g_object_unref(view);
    return true;
  }

 private:
  GWeakRef view_;
};

}  // namespace

std::shared_ptr<ViewFlow> ViewFlow::of(WebKitWebView* view) {
  if (!view) return nullptr;
  if (auto* held =
          static_cast<std::shared_ptr<ViewFlow>*>(g_object_get_data(G_OBJECT(view), kFlowKey)))
    return *held;
  auto pinger = std::make_shared<ViewPinger>(view);
  auto* held = new std::shared_ptr<ViewFlow>(std::make_shared<ViewFlow>(
      [pinger](std::function<void()> pong) { return pinger->ping(std::move(pong)); }));
  g_object_set_data_full(G_OBJECT(view), kFlowKey, held,
                         [](gpointer p) { delete static_cast<std::shared_ptr<ViewFlow>*>(p); });
  return *held;
}

void ViewFlow::sent(std::uint64_t bytes) {
  sent_ += bytes;
  // A ping every step, two to a window, so a confirmation is on its way while bytes go.
  if (sent_ - pinged_ >= window_.ping_step()) ping();
}

void ViewFlow::when_open(std::function<void()> resume) {
  waiting_.push_back(std::move(resume));
  window_.held_back();
  if (sent_ > pinged_) ping();
}

void ViewFlow::ping() {
  const std::uint64_t mark = sent_;  // what the pong confirms: the bytes sent before the ping
  const std::int64_t sent_at = g_get_monotonic_time();
  bool went = false;
  try {
    went = pinger_([flow = weak_from_this(), ping = window_.ping_sent(), mark, sent_at] {
      if (auto self = flow.lock()) self->answered(ping, mark, sent_at);
    });
  } catch (const std::bad_alloc&) {
    return confirm(sent_);  // unpaced rather than stuck
  }
  pinged_ = sent_;
  // Nobody is left to take the bytes: nothing waits for them.
  if (!went) confirm(sent_);
}

void ViewFlow::answered(std::uint64_t ping, std::uint64_t mark, std::int64_t sent_at) {
  window_.answered(ping, FlowWindow::Wait(g_get_monotonic_time() - sent_at));
  confirm(mark);
}

void ViewFlow::confirm(std::uint64_t mark) {
  confirmed_ = std::max(confirmed_, mark);
  // Held, since a resumed stream may be the last owner of this flow.
  auto self = shared_from_this();
  while (open() && !waiting_.empty()) {
    auto resume = std::move(waiting_.front());
    waiting_.pop_front();
    resume();
  }
  if (!waiting_.empty() && sent_ > pinged_) ping();
}

}  // namespace platform
