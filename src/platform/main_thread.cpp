#include "platform/main_thread.h"

#include <glib.h>

namespace platform {
namespace {

gboolean run_once(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  try {
    (*fn)();
  } catch (...) {
    // Work posted to the loop reports its own failures; nothing may unwind into GLib.
  }
  return G_SOURCE_REMOVE;
}

void destroy(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

}  // namespace

void post_to_main(std::function<void()> fn) {
  // On the loop's own thread the work runs at once. Anywhere else it waits for the loop, even
  // when no loop runs yet or any more: g_main_context_invoke would then run it right here, on a
  // worker, beside GTK and state that belong to the loop.
  if (g_main_context_is_owner(g_main_context_default())) {
    run_once(&fn);
    return;
  }
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_once, new std::function<void()>(std::move(fn)), destroy);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

void post_to_main_later(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_once, new std::function<void()>(std::move(fn)), destroy);
}

}  // namespace platform
